// One file's job: from the input to the output (and residual) in place, or nothing changed.
//
// The job opens the input, checks the destination (folder, existing file, the input itself),
// writes the result through PendingFile, runs the effect through an OfflineSession, and puts the
// result in place only when the run succeeded and every write was complete. After the run it asks
// the effect what it found in each channel (see run_analysis.h) and describes the result from that.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/lossy_encoding.h"
#include "cli/offline_session.h"
#include "cli/plugin_library.h"
#include "cli/run_analysis.h"

namespace hushmark::cli {

struct JobPlan {
    std::string input;
    std::string output;                  // for in-place: the input itself; empty in a dry run without one
    std::optional<std::string> residual;
    bool inPlace = false;
    bool force = false;
    bool floatOutput = false;
    bool nameTellsType = false;          // -o NAME: the name's extension chooses the output's type
    std::optional<std::string> type;     // --type
    std::optional<QualityRequest> quality;
    bool dryRun = false;                 // run the effect, write nothing
    bool pictures = false;               // draw the report's pictures of this file
    EffectParameters parameters;
    bool autoThreshold = false;          // choose parameters.detectionThreshold from an analysing pass
    bool autoAsked = false;              // asked for by name: a plug-in that cannot analyse fails the file
                                         // (otherwise the run goes on at parameters.detectionThreshold)
    mode_t newFileMode = 0644;           // permission bits for a new file (umask applied)
    std::optional<long> failReadAt;      // test hook, see OfflineSession
    int threads = 0;                     // the plug-in's threads for each run; 0: its own choice
};

// cleaned: every channel was cleaned (or is digital silence, with nothing to clean); unchanged: some channel came out exactly as it went in
// because no noise-only passage was found in it (or the file holds no audio); failed: nothing was
// written.
enum class JobStatus { cleaned, unchanged, failed };

struct ChannelOutcome {
    std::string name;                     // "left", "right", "channel 3", ...
    bool changed = false;                 // some output sample differs from the input
    bool noNoiseFound = false;            // came out unchanged: no noise-only passage was found
    // No frame of the channel holds the three segments the detector compares, so no threshold
    // finds noise in it: a frame must be longer than this many samples (0 when not known).
    std::int64_t framesTooShortBelow = 0;
    bool silent = false;                  // every input sample is zero (then noNoiseFound is false)
    bool silentPauses = false;            // unchanged, its pauses digital silence: the automatic
                                          // threshold found nothing to clean (noNoiseFound is false)
    sf_count_t clippedSamples = 0;        // integer formats only
    std::optional<ChannelFigures> figures;     // from the plug-in's analysis, when it gave one
    std::optional<ChannelAnalysis> analysis;   // while the report's part of the file is drawn
};

struct JobResult {
    bool ok = false;
    JobStatus status = JobStatus::failed;
    std::string summary;                 // the summary lines (without final newline), or the error
    std::string reason;                  // why a file is unchanged or failed, or which channels of a cleaned one are not
    std::vector<std::string> warnings;   // items left out, an analysis that did not hold together, ...
    std::vector<int> unchangedChannels;  // 1-based channels that came out unchanged for want of noise
    // The input's header: frames, sampleRate and channelCount are its own. Also set for a file that
    // failed after it was opened, which keeps them (and format, once the result's was chosen).
    bool inputRead = false;
    sf_count_t frames = 0;
    int sampleRate = 0;
    int channelCount = 0;
    std::string format;                  // of the output, e.g. "WAV 16-bit"; empty while not chosen
    bool qualityIgnored = false;         // --quality given, but no file the job writes is lossy
    float threshold = 0.0f;              // the threshold the run used
    bool thresholdChosen = false;        // chosen for the file by the automatic rule
    bool nothingToClean = false;         // audio, but every channel digital silence or silent in its pauses
    bool keptAsItWas = false;            // in place, nothing changed: the file was not replaced
    bool copiedInput = false;            // nothing changed, same format: the result is the input's bytes
    bool clipCounted = false;            // the output format is an integer one: clips are counted
    sf_count_t clippedSamples = 0;
    sf_count_t clippedResidualSamples = 0;
    double wallSeconds = 0.0;
    std::vector<ChannelOutcome> channels;
    std::string reportSection;           // HTML of this file's part of the report, when asked for
};

// Never throws: every failure becomes a JobResult with ok false and a message naming the file.
JobResult runJob(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress);

}  // namespace hushmark::cli
