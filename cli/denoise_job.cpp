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

#include "cli/block_writer.h"
#include "cli/channel_names.h"
#include "cli/file_metadata.h"
#include "cli/output_format.h"
#include "cli/pending_file.h"
#include "cli/sound_file.h"
#include "cli/stream_input.h"

namespace hushmark::cli {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Refuses a destination that cannot or must not be written, before anything is created.
void checkDestination(const std::string& input, const std::string& target, bool force, const char* role) {
    if (target == "-") return;  // standard output
    struct stat in {};
    struct stat out {};
    if (::stat(target.c_str(), &out) != 0) return;  // absent: the folder is checked when the file is made
    if (::stat(input.c_str(), &in) == 0 && sameFile(in, out)) {
        throw FileError(quoted(target) + ": the " + std::string(role) +
                        " would replace the input itself (use --in-place for that)");
    }
    if (S_ISDIR(out.st_mode)) throw FileError(quoted(target) + ": is a folder");
    if (!S_ISREG(out.st_mode)) throw FileError(quoted(target) + ": " + notReplaceable(out.st_mode));
    if (!force) throw FileError(quoted(target) + ": already exists (use --force to replace it)");
}

// How one result is written: its format, encoder setting, and what it cannot keep.
struct ResultPlan {
    SF_INFO info{};
    EncoderSetting encoding;
};

ResultPlan planResult(const JobPlan& plan, const std::string& readPath, const SoundFile& source, const FileMetadata& metadata,
                      const std::string& target, bool nameTellsType, std::vector<std::string>& warnings,
                      bool reportItems) {
    FormatRequest request;
    request.target = target;
    request.nameTellsType = nameTellsType;
    request.inputNameHasType = !extensionOf(plan.input).empty();
    request.type = plan.inPlace ? std::nullopt : plan.type;
    request.floatSamples = plan.floatOutput;
    const FormatChoice choice = chooseOutputFormat(source.info(), request);
    warnings.insert(warnings.end(), choice.notes.begin(), choice.notes.end());
    ResultPlan result;
    result.info.samplerate = source.info().samplerate;
    result.info.channels = source.channels();
    result.info.format = choice.format;
    if (reportItems) {
        const std::vector<std::string> missing = itemsNotKept(result.info, metadata);
        if (!missing.empty()) {
            const std::string kind = describeFormat(choice.format);
            warnings.push_back(quoted(target) + ": " + kind.substr(0, kind.find(' ')) + " files cannot keep " +
                               listed(missing) + " of the input; left out");
        }
    }
    result.encoding = encoderSetting(result.info, source, readPath, plan.quality);
    return result;
}

SoundFile startOutput(const PendingFile& file, const ResultPlan& plan, const FileMetadata& metadata) {
    SoundFile output = SoundFile::openWrite(file.fd(), file.target(), plan.info);
    applyEncoderSetting(output, plan.encoding);
    writeMetadata(output, metadata);
    return output;
}

std::string summaryOf(const JobPlan& plan, const SoundFile& source, const SoundFile& output,
                      const OutputReport& report, const std::vector<int>& unchanged) {
    char head[256];
    const double seconds = static_cast<double>(source.frames()) / source.info().samplerate;
    std::snprintf(head, sizeof head, "%d channel%s, %d Hz, %.2f s, %s", source.channels(),
                  source.channels() == 1 ? "" : "s", source.info().samplerate, seconds,
                  describeFormat(output.info().format).c_str());
    std::string line = plan.input + (plan.inPlace ? " (in place)" : " -> " + plan.output) + ": " + head;
    if (plan.residual) line += ", residual -> " + *plan.residual;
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
        std::snprintf(threshold, sizeof threshold, "%g", static_cast<double>(plan.parameters.detectionThreshold));
        const bool all = unchanged.size() == static_cast<std::size_t>(source.channels());
        std::vector<int> fromZero;
        for (const int channel : unchanged) fromZero.push_back(channel - 1);
        line += std::string("; WARNING: ") +
                (all ? std::string(source.channels() == 1 ? "the channel" : "every channel")
                     : channelsPhrase(fromZero, source.channels(), readMetadata(source).channelMap)) +
                " came out unchanged: no noise-only passage was found; try a lower --threshold (now " + threshold +
                " dB)";
    }
    return line;
}

JobResult run(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress) {
    // A stream (standard input, a FIFO) is read whole into a copy first: the job reads its input
    // twice and libsndfile seeks in most formats.
    std::optional<SpooledInput> spool;
    if (readAsStream(plan.input)) spool.emplace(plan.input);
    const std::string readPath = spool ? spool->path() : plan.input;
    SoundFile source = SoundFile::openRead(readPath, plan.input);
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
    const FileMetadata metadata = readMetadata(source);
    std::vector<std::string> warnings;
    const ResultPlan outputPlan = planResult(plan, readPath, source, metadata, target, plan.nameTellsType, warnings, true);
    std::optional<ResultPlan> residualPlan;
    if (plan.residual) residualPlan = planResult(plan, readPath, source, metadata, *plan.residual, true, warnings, false);

    PendingFile outputFile(target, mode);
    if (plan.inPlace) {
        const std::vector<std::string> lost = outputFile.takeAttributesOf(target);
        if (!lost.empty()) warnings.push_back(quoted(plan.input) + ": replaced without " + listed(lost));
        struct stat status {};
        if (::stat(target.c_str(), &status) == 0 && status.st_nlink > 1) {
            warnings.push_back(quoted(plan.input) + ": has " + std::to_string(status.st_nlink) +
                               " hard links; the file is replaced, so its other names keep the old audio");
        }
    }
    std::optional<PendingFile> residualFile;
    if (plan.residual) residualFile.emplace(*plan.residual, plan.newFileMode);
    SoundFile output = startOutput(outputFile, outputPlan, metadata);
    std::optional<SoundFile> residual;
    if (residualFile) residual.emplace(startOutput(*residualFile, *residualPlan, metadata));

    SoundFile original = SoundFile::openRead(readPath, plan.input);
    BlockWriter writer(original, output, residual ? &*residual : nullptr);
    if (source.frames() > 0) {
        SessionOptions session;
        session.parameters = plan.parameters;
        session.failReadAt = plan.failReadAt;
        session.progress = progress;
        OfflineSession(source, writer, session).run(library);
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
    result.summary = summaryOf(plan, source, output, report, result.unchangedChannels);
    result.warnings = std::move(warnings);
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
