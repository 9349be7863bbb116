// `hushmark demo`: writes the built-in noisy example, cleans it through the plug-in exactly as
// `denoise` does, prints what the cleaning did to the pauses and to the voiced parts, and writes
// the run's report (report.html) beside the two files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/commands.h"
#include "cli/demo_signal.h"
#include "cli/denoise_job.h"
#include "cli/pending_file.h"
#include "cli/progress.h"
#include "cli/run_report.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

// Returns interleaved samples, frames times channels of them, which is the layout measureDemo
// indexes.
std::vector<float> readWhole(const std::string& path) {
    SoundFile file = SoundFile::openRead(path);
    std::vector<float> samples(static_cast<std::size_t>(file.frames()) * static_cast<std::size_t>(file.channels()));
    file.readFrames(samples.data(), file.frames());
    return samples;
}

// The audio is written through the descriptor of a PendingFile and takes its place at `path` only
// with the commit. An exception on the way skips the commit.
void writeExample(const std::string& path, const std::vector<float>& interleaved, mode_t mode, bool force) {
    PendingFile pending(path, mode);
    SF_INFO info{};
    info.samplerate = kDemoSampleRate;
    info.channels = kDemoChannels;
    // 24-bit PCM keeps the rounding error far below the hiss, so it does not disturb the measured
    // pauses.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SoundFile file = SoundFile::openWrite(pending.fd(), path, info);
    file.setTextMetadata({{{SF_STR_TITLE, "Hushmark demo: speech-like sound under hiss and hum"},
                           {SF_STR_SOFTWARE, "hushmark demo"}}});
    // The vector counts samples but the call takes frames: 960000 samples in two channels are
    // 480000 frames.
    file.writeFrames(interleaved.data(), static_cast<sf_count_t>(interleaved.size() / kDemoChannels));
    // Closing comes before the commit, because libsndfile completes the WAV header on close;
    // committing first would publish an unfinished file.
    file.close();
    pending.commit(force);
}

}  // namespace

int runDemo(const DemoOptions& options) {
    // umask() can only be read by setting it, so the old mask is put back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A mask of 022 gives files mode 0644, and 027 gives 0640.
    const auto mode = static_cast<mode_t>(0666 & ~mask);
    try {
        // An existing folder is fine, but EEXIST is also what mkdir reports for a plain file of
        // that name, so the stat below decides. Parent folders are not made.
        if (::mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST) {
            throw FileError(quoted(options.folder) + ": cannot make the folder: " + std::strerror(errno));
        }
        struct stat status {};
        // stat follows symbolic links, so a link to a folder is accepted.
        if (::stat(options.folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            throw FileError(quoted(options.folder) + ": is not a folder");
        }
        const std::string noisyPath = options.folder + "/noisy.wav";
        const std::string cleanedPath = options.folder + "/cleaned.wav";
        const std::string reportPath = options.folder + "/report.html";
        // All checked before any is written: a refused run changes nothing.
        for (const std::string* path : {&noisyPath, &cleanedPath, &reportPath}) {
            // lstat does not follow links, so even a link that points nowhere counts as existing.
            if (!options.force && ::lstat(path->c_str(), &status) == 0) {
                throw FileError("'" + *path + "': already exists (use --force to replace it)");
            }
        }

        // Kept until the end: the regions made with the sound are needed again to measure the
        // cleaned file.
        const DemoSignal signal = makeDemoSignal();
        writeExample(noisyPath, signal.noisy, mode, options.force);

        PluginLibrary library(options.plugin.value_or(defaultPluginPath()));
        JobPlan plan;
        plan.input = noisyPath;
        plan.output = cleanedPath;
        plan.force = options.force;
        plan.newFileMode = mode;
        plan.pictures = true;
        // There is a single job, so the display has one entry, and index 0 below refers to it.
        ProgressDisplay display(progressMode(options.quiet, options.progress), {nameOf(noisyPath)}, {1.0});
        const JobResult result = runJob(library, plan, [&display](double f) { display.update(0, f); });
        display.finished(0);
        // A failed job comes back as a result, not an exception; throwing here sends it through
        // the same message and status 1 as the other errors.
        if (!result.ok) throw FileError(result.summary);
        if (!options.quiet) display.print(stderr, result.summary);
        RunTally tally;
        tally.count(result);
        writeReport(reportPath, reportPage({result.reportSection}, tallyLine(tally)), options.force, mode);
        releaseDrawingCaches();

        // Both files as written, so the figures describe what a listener gets.
        const DemoLevels levels = measureDemo(signal.regions, readWhole(noisyPath), readWhole(cleanedPath));
        std::fprintf(stderr, "wrote %s (%d s, %d Hz, stereo: speech-like bursts %.0f dB above steady hiss and 50 Hz hum)"
                     " and %s (cleaned); what the run found: %s\n",
                     noisyPath.c_str(), kDemoSeconds, kDemoSampleRate, kDemoSnrDb, cleanedPath.c_str(), reportPath.c_str());
        // Before minus after, so a positive figure means less noise: -50 dB before and -70 dB
        // after print as 20.0 dB less.
        std::fprintf(stderr, "noise in the pauses: %.1f dB before, %.1f dB after: %.1f dB less\n", levels.pauseBeforeDb,
                    levels.pauseAfterDb, levels.pauseBeforeDb - levels.pauseAfterDb);
        std::fprintf(stderr, "voiced parts: level change %+.2f dB\n", levels.voicedChangeDb);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hushmark: error: demo: %s\n", errorText(error).c_str());
        return 1;
    }
}

}  // namespace hushmark::cli
