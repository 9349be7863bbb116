// The HTML report of a run: one self-contained page (images embedded as PNG data URIs, no script
// or style from elsewhere) with a part for every file. A file's part has the summary's figures and,
// per channel, a picture of the spectrogram before and after on one colour scale, with time and
// frequency axes and the frame joins marked, and under it a strip of the segments taken as noise
// and the frames that waited for a profile; then the channel's final noise profile. Pictures are
// drawn with Cairo, text included.
#pragma once

#include <sys/types.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/denoise_job.h"

namespace hushmark::cli {

class PendingFile;
class SpectrogramGatherer;

// A threshold as the summary and the report show it: at most two decimals ("5", "-2.5", "4.45" for a
// chosen 4.4458); --json gives the exact value.
std::string thresholdText(float threshold);

// The part of the page for one file. `pictures` may be null (a failed or empty file).
std::string reportSection(const JobPlan& plan, const JobResult& result, const SpectrogramGatherer* pictures);

// The whole page around the parts, in the order given; `tally` is the line that counts the files.
std::string reportPage(const std::vector<std::string>& sections, const std::string& tally);

// Throws FileError, before any work, when the report cannot or must not be written to `target`:
// an existing file without `force`, a folder, or one of the run's own audio files.
void checkReportTarget(const std::string& target, bool force, const std::vector<std::string>& audioFiles);

// Puts the page in place as a whole (through a temporary file beside it).
void writeReport(const std::string& target, const std::string& page, bool force, mode_t mode);

// The page of a run of many files, written as the files are done: each file's part goes to the
// temporary file as soon as the parts of the files before it are there, so that the run holds
// only the parts that wait for an earlier file. finish() adds the tally and puts the page in place.
class ReportWriter {
public:
    ReportWriter(const std::string& target, mode_t mode, std::size_t files);  // throws FileError
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;
    ~ReportWriter();  // without finish(): the temporary file goes, the target is untouched

    // The part of file `index` (not thread-safe: the caller serialises). A write failure is
    // kept for finish().
    void add(std::size_t index, std::string section);
    // Throws FileError when a write failed or the page cannot be put in place.
    void finish(const std::string& tally, bool force);

private:
    std::unique_ptr<PendingFile> file_;
    std::vector<std::optional<std::string>> waiting_;
    std::size_t next_ = 0;
    std::exception_ptr failed_;
};

// Frees what Cairo and fontconfig keep for drawing text, once no picture is drawn any more (at the
// end of the program, so that a leak checker sees nothing left).
void releaseDrawingCaches();

// The run's counts of files.
struct RunTally {
    std::size_t cleaned = 0;
    std::size_t partly = 0;     // of those cleaned, with a channel unchanged: no noise-only passage found in it
    std::size_t unchanged = 0;  // no channel changed, for want of a noise-only passage
    std::size_t empty = 0;      // no audio in the file
    std::size_t silent = 0;     // digital silence, or pauses of digital silence: nothing to clean
    std::size_t failed = 0;
    std::size_t notRun = 0;     // left when the run was interrupted

    void count(const JobResult& result);
    std::size_t files() const { return cleaned + unchanged + empty + silent + failed + notRun; }
};

// As the closing line says it: "3 files: 1 cleaned, 1 unchanged (no noise found), 1 failed", with
// "2 cleaned (1 in part: a channel without noise found)" where a file was cleaned in some channels only.
std::string tallyLine(const RunTally& tally);

}  // namespace hushmark::cli
