#include "cli/denoise_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "cli/auto_threshold.h"
#include "cli/block_writer.h"
#include "cli/detector_analysis.h"
#include "cli/pending_file.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Refuses a destination that cannot or must not be written, before anything is created.
void checkDestination(const std::string& input, const std::string& target, bool force, const char* role) {
    struct stat in {};
    struct stat out {};
    if (::stat(target.c_str(), &out) != 0) return;  // absent: the folder is checked when the file is made
    if (::stat(input.c_str(), &in) == 0 && sameFile(in, out)) {
        throw FileError(quoted(target) + ": the " + std::string(role) +
                        " would replace the input itself (use --in-place for that)");
    }
    if (S_ISDIR(out.st_mode)) throw FileError(quoted(target) + ": is a folder");
    if (!force) throw FileError(quoted(target) + ": already exists (use --force to replace it)");
}

SoundFile startOutput(const PendingFile& file, const SoundFile& source, int format) {
    SF_INFO info{};
    info.samplerate = source.info().samplerate;
    info.channels = source.channels();
    info.format = format;
    SoundFile output = SoundFile::openWrite(file.fd(), file.target(), info);
    output.setTextMetadata(source.textMetadata());
    output.setChannelMap(source.channelMap());
    return output;
}

std::string channelList(const std::vector<int>& channels) {
    std::string text;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) text += (i + 1 == channels.size()) ? " and " : ", ";
        text += std::to_string(channels[i]);
    }
    return text;
}

std::string summaryOf(const JobPlan& plan, const SoundFile& source, const SoundFile& output,
                      const OutputReport& report, const std::vector<int>& unchanged, const JobResult& result) {
    char head[256];
    const double seconds = static_cast<double>(source.frames()) / source.info().samplerate;
    std::snprintf(head, sizeof head, "%d channel%s, %d Hz, %.2f s, %s", source.channels(),
                  source.channels() == 1 ? "" : "s", source.info().samplerate, seconds,
                  describeFormat(output.info().format).c_str());
    std::string line = plan.input + (plan.inPlace ? " (in place)" : " -> " + plan.output) + ": " + head;
    if (plan.residual) line += ", residual -> " + *plan.residual;
    if (result.thresholdChosen) {
        char chosen[64];
        std::snprintf(chosen, sizeof chosen, ", threshold %g dB (auto)", static_cast<double>(result.threshold));
        line += chosen;
    }
    if (!holdsValuesBeyondFullScale(output.info().format)) {
        line += report.clippedSamples == 0 ? ", no samples clipped"
                                           : ", " + std::to_string(report.clippedSamples) + " samples clipped";
    }
    if (report.removedEnergy > 0.0 && report.inputEnergy > 0.0) {
        char removed[64];
        std::snprintf(removed, sizeof removed, ", removed %.1f dB below the input level",
                      10.0 * std::log10(report.inputEnergy / report.removedEnergy));
        line += removed;
    }
    if (plan.residual && report.clippedResidualSamples > 0) {
        line += ", " + std::to_string(report.clippedResidualSamples) + " residual samples clipped";
    }
    if (source.frames() == 0) {
        line += "; the file holds no audio, nothing to clean";
    } else if (!unchanged.empty()) {
        char threshold[32];
        std::snprintf(threshold, sizeof threshold, "%g", static_cast<double>(result.threshold));
        const bool all = unchanged.size() == static_cast<std::size_t>(source.channels());
        line += std::string("; WARNING: ") +
                (all ? std::string(source.channels() == 1 ? "the channel" : "every channel")
                     : "channel" + std::string(unchanged.size() > 1 ? "s " : " ") + channelList(unchanged)) +
                " came out unchanged: no noise-only passage was found; try a lower --threshold (now " + threshold +
                " dB)";
    }
    return line;
}

// The input energy of each channel in the positions a run at `threshold` takes as noise, and in
// the others: one pass over the file in blocks.
std::vector<NoiseContrast> measureContrast(const std::string& path, const std::vector<ChannelMargins>& channels,
                                           float threshold) {
    SoundFile file = SoundFile::openRead(path);
    const auto nch = static_cast<std::size_t>(file.channels());
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
    for (const ChannelMargins& channel : channels) ranges.push_back(noiseRanges(channel, threshold));
    ranges.resize(nch);
    std::vector<NoiseContrast> contrasts(nch);
    std::vector<std::size_t> at(nch, 0);
    constexpr sf_count_t kBlock = 65536;
    std::vector<float> block(static_cast<std::size_t>(kBlock) * nch);
    for (sf_count_t start = 0; start < file.frames(); start += kBlock) {
        const sf_count_t count = std::min(kBlock, file.frames() - start);
        file.readFrames(block.data(), count);
        for (std::size_t ch = 0; ch < nch; ++ch) {
            NoiseContrast& c = contrasts[ch];
            const auto& r = ranges[ch];
            for (sf_count_t i = 0; i < count; ++i) {
                const std::int64_t position = start + i;
                while (at[ch] < r.size() && r[at[ch]].second <= position) ++at[ch];
                const double x = block[static_cast<std::size_t>(i) * nch + ch];
                if (at[ch] < r.size() && r[at[ch]].first <= position) {
                    c.noiseEnergy += x * x;
                    ++c.noiseSamples;
                } else {
                    c.otherEnergy += x * x;
                    ++c.otherSamples;
                }
            }
        }
    }
    return contrasts;
}

JobResult run(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress) {
    SoundFile source = SoundFile::openRead(plan.input);
    std::string target = plan.output;
    mode_t mode = plan.newFileMode;
    if (plan.inPlace) {
        // Replace the file itself, also when the name given is a symbolic link to it.
        char resolved[PATH_MAX];
        if (::realpath(plan.input.c_str(), resolved) == nullptr) {
            throw FileError(quoted(plan.input) + ": cannot resolve its path: " + std::strerror(errno));
        }
        target = resolved;
        struct stat status {};
        if (::stat(target.c_str(), &status) == 0) mode = status.st_mode & 07777;
    } else {
        checkDestination(plan.input, target, plan.force, "output");
    }
    if (plan.residual) {
        checkDestination(plan.input, *plan.residual, plan.force, "residual");
        std::error_code ignored;
        if (std::filesystem::weakly_canonical(*plan.residual, ignored) == std::filesystem::weakly_canonical(target, ignored)) {
            throw FileError(quoted(*plan.residual) + ": the residual and the output cannot be the same file");
        }
    }

    // Decided before anything is created: a format that cannot be written fails here.
    const int format = outputFormat(source.info(), target, plan.floatOutput, !plan.inPlace);
    const int residualFormat = plan.residual ? outputFormat(source.info(), *plan.residual, plan.floatOutput) : 0;

    // The automatic threshold: an analysing pass over the whole file that keeps the detector's
    // margins (nothing is written), the rule on them, with the level check of what the value found
    // takes measured on the input here (auto_threshold.h). Then the real run at the chosen value.
    EffectParameters parameters = plan.parameters;
    bool chosen = false;
    if (plan.autoThreshold && source.frames() > 0) {
        SoundFile analysed = SoundFile::openRead(plan.input);
        std::vector<ChannelAnalysis> analysis;
        SessionOptions pass;
        pass.parameters = parameters;
        pass.failReadAt = plan.failReadAt;
        pass.analyseOnly = true;
        pass.keepMargins = true;
        pass.analysis = &analysis;
        pass.progress = [&progress](double f) {
            if (progress) progress(0.35 * f);
        };
        try {
            OfflineSession(analysed, nullptr, pass).run(library);
            chosen = true;
        } catch (const AnalysisUnavailable&) {
            // The default choice with a plug-in that cannot analyse: it runs at its own default.
            if (plan.autoAsked) throw;
        }
        if (chosen) {
            std::vector<ChannelMargins> margins;
            for (auto& channel : analysis) margins.push_back(std::move(channel.margins));
            AutoThresholdRule rule;
            rule.defaultThreshold = plan.parameters.detectionThreshold;
            parameters.detectionThreshold = chooseThreshold(
                margins, [&](float threshold) { return measureContrast(plan.input, margins, threshold); }, rule);
        }
    }

    PendingFile outputFile(target, mode);
    std::optional<PendingFile> residualFile;
    if (plan.residual) residualFile.emplace(*plan.residual, plan.newFileMode);
    SoundFile output = startOutput(outputFile, source, format);
    std::optional<SoundFile> residual;
    if (residualFile) residual.emplace(startOutput(*residualFile, source, residualFormat));

    SoundFile original = SoundFile::openRead(plan.input);
    BlockWriter writer(original, output, residual ? &*residual : nullptr);
    if (source.frames() > 0) {
        SessionOptions session;
        session.parameters = parameters;
        session.failReadAt = plan.failReadAt;
        if (chosen) {
            session.progress = [&progress](double f) { if (progress) progress(0.35 + 0.65 * f); };
        } else {
            session.progress = progress;
        }
        OfflineSession(source, &writer, session).run(library);
    } else {
        // An empty file has nothing to process: the effect is not run, the output is an empty file
        // of the same format.
        writer.finish();
    }
    output.close();
    if (residual) residual->close();
    // The residual first: it is a new file, and if it cannot be put in place the input and the
    // output are still untouched. Should the output then fail, the residual goes again.
    if (residualFile) residualFile->commit(plan.force);
    try {
        outputFile.commit(plan.force || plan.inPlace);
    } catch (...) {
        if (residualFile) ::unlink(residualFile->target().c_str());
        throw;
    }

    JobResult result;
    result.ok = true;
    result.frames = source.frames();
    const OutputReport& report = writer.report();
    for (std::size_t ch = 0; ch < report.channelChanged.size() && result.frames > 0; ++ch) {
        if (!report.channelChanged[ch]) result.unchangedChannels.push_back(static_cast<int>(ch) + 1);
    }
    result.threshold = parameters.detectionThreshold;
    result.thresholdChosen = chosen;
    result.summary = summaryOf(plan, source, output, report, result.unchangedChannels, result);
    return result;
}

}  // namespace

JobResult runJob(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress) {
    try {
        return run(library, plan, progress);
    } catch (const std::exception& error) {
        JobResult result;
        result.summary = error.what();
        return result;
    }
}

}  // namespace hushmark::cli
