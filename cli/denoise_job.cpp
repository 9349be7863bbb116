#include "cli/denoise_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "cli/auto_threshold.h"
#include "cli/block_writer.h"
#include "cli/channel_names.h"
#include "cli/file_metadata.h"
#include "cli/interruption.h"
#include "cli/output_format.h"
#include "cli/detector_analysis.h"
#include "cli/extra_chunks.h"
#include "cli/pending_file.h"
#include "cli/printable_name.h"
#include "cli/run_report.h"
#include "cli/sound_file.h"
#include "cli/source_levels.h"
#include "cli/spectrogram.h"
#include "cli/stream_input.h"
#include "cli/tag_blocks.h"

namespace hushmark::cli {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Refuses a destination that cannot or must not be written, before anything is created.
void checkDestination(const std::string& input, const std::string& target, bool force, const char* role) {
    // Standard output, a device or a pipe is written into, never replaced; the residual goes to a file.
    if (target == "-" || (std::string(role) == "output" && isStreamTarget(target))) return;
    struct stat in {};
    struct stat out {};
    if (::stat(target.c_str(), &out) != 0) return;  // absent: the folder is checked when the file is made
    if (::stat(input.c_str(), &in) == 0 && sameFile(in, out)) {
        // The residual never replaces the input, in place or not.
        throw FileError(quoted(target) + ": the " + std::string(role) + " would replace the input itself" +
                        (std::string(role) == "output" ? " (use --in-place for that)" : "; give it another name"));
    }
    if (S_ISDIR(out.st_mode)) {
        throw FileError(quoted(target) + ": is a folder" +
                        (std::string(role) == "output" ? "; give --output-dir " + printableName(target) + " to write the result there under the input's name"
                                                       : ", not a file name"));
    }
    if (!S_ISREG(out.st_mode)) throw FileError(quoted(target) + ": " + notReplaceable(out.st_mode));
    if (!force) throw FileError(quoted(target) + ": already exists (use --force to replace it)");
}

// The file that a result given the name `name` goes to. Where the name is a symbolic link (or a
// chain of them) that is the file it points to, as for any program that opens the name: the link
// stays, and the file it points to is replaced (or, not there yet, made) in its own folder.
std::string followLinks(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            if (path != name && ::stat(folderOf(path).c_str(), &status) != 0) {
                // Qualified: std::quoted would be found for a string that is not const.
                throw FileError(quoted(name) + ": is a symbolic link to " + cli::quoted(path) +
                                ", in a folder that does not exist");
            }
            return path;
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
        if (length < 0) throw FileError(quoted(name) + ": cannot read the symbolic link: " + std::strerror(errno));
        const std::string to(text, static_cast<std::size_t>(length));
        const auto slash = path.find_last_of('/');
        path = (!to.empty() && to.front() == '/') || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    throw FileError(quoted(name) + ": too many levels of symbolic links");
}

// The format of a WAV result whose channel layout only the extensible header records (8 channels
// from a FLAC, say): WAVEX, as ffmpeg and sox write it, the same WAV to every reader. Any other
// `info` is returned as it is.
int withRoomForLayout(const SF_INFO& info, const FileMetadata& metadata) {
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || metadata.channelMap.empty()) return info.format;
    FileMetadata layout;
    layout.channelMap = metadata.channelMap;
    SF_INFO extensible = info;
    extensible.format = SF_FORMAT_WAVEX | (info.format & SF_FORMAT_SUBMASK);
    const bool kept = itemsNotKept(info, layout).empty();
    if (kept || !sf_format_check(&extensible) || !itemsNotKept(extensible, layout).empty()) return info.format;
    return extensible.format;
}

// The chunks of a WAV or AIFF input, and a descriptor to copy them (or a FLAC input's blocks)
// from until the result is done.
class InputChunks {
public:
    explicit InputChunks(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
            size_ = static_cast<std::uint64_t>(status.st_size);
            list_ = listChunks(readerOf(fd_), size_);
        }
    }
    InputChunks(const InputChunks&) = delete;
    InputChunks& operator=(const InputChunks&) = delete;
    ~InputChunks() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    const ChunkList& list() const { return list_; }
    bool walked() const { return carriesInto(list_.container, list_.container); }

private:
    int fd_;
    std::uint64_t size_ = 0;
    ChunkList list_;
};

ChunkContainer containerOf(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: return ChunkContainer::riff;
    case SF_FORMAT_AIFF: return ChunkContainer::aiff;
    case SF_FORMAT_RF64: return ChunkContainer::rf64;
    case SF_FORMAT_W64: return ChunkContainer::sixtyFour;
    default: return ChunkContainer::other;
    }
}

bool hasChunk(const ChunkList& list, const char* id) {
    return std::any_of(list.chunks.begin(), list.chunks.end(), [id](const Chunk& c) { return c.id == id; });
}

// The items of `metadata` that reach a result of the input's own container in the input's chunks
// where libsndfile does not write them: AIFF markers and instrument data; the cue points, sampler
// data and ACID loop chunk of a WAV input in an RF64 result (or the other way round).
FileMetadata withoutCarriedItems(FileMetadata metadata, const ChunkList& chunks) {
    const bool aiff = chunks.container == ChunkContainer::aiff;
    if (hasChunk(chunks, aiff ? "MARK" : "cue ")) metadata.cues.clear();
    if (hasChunk(chunks, aiff ? "INST" : "smpl")) metadata.instrument.reset();
    if (!aiff && hasChunk(chunks, "acid")) metadata.loopInfo = false;
    return metadata;
}

std::vector<std::string> textsOf(const FileMetadata& metadata) {
    std::vector<std::string> texts;
    for (const auto& [field, text] : metadata.strings) texts.push_back(text);
    return texts;
}

// What a result of `format` will not keep of the input's metadata, chunks and tags, by name;
// `stale`: the comments left out because the cleaning makes them wrong.
std::vector<std::string> itemsLeftOut(const SF_INFO& info, const FileMetadata& metadata, const InputChunks& chunks,
                                      std::vector<std::string>& stale) {
    const ChunkContainer from = chunks.list().container;
    const bool carried = carriesInto(from, containerOf(info.format));
    std::vector<std::string> missing = itemsNotKept(info, carried ? withoutCarriedItems(metadata, chunks.list()) : metadata);
    std::vector<std::string> extra;
    if (from == ChunkContainer::other) {
        const bool flacResult = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
        TagsLeftOut tags = tagsLeftOut(readerOf(chunks.fd()), chunks.size(), stringsKept(info, metadata), flacResult);
        extra = std::move(tags.lost);
        stale = std::move(tags.stale);
    } else if (!carried) {
        // W64 chunks are not carried, not even into another W64 file.
        extra = chunksLeftOut(readerOf(chunks.fd()), chunks.list(), textsOf(metadata));
    }
    missing.insert(missing.end(), extra.begin(), extra.end());
    return missing;
}

// How one result is written: its format, encoder setting, and what it cannot keep.
struct ResultPlan {
    SF_INFO info{};
    EncoderSetting encoding;
};

ResultPlan planResult(const JobPlan& plan, const std::string& readPath, const SoundFile& source, const FileMetadata& metadata,
                      const InputChunks& chunks, const std::string& target, bool nameTellsType,
                      std::vector<std::string>& warnings, bool reportItems) {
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
    result.info.format = withRoomForLayout(result.info, metadata);
    if (reportItems) {
        std::vector<std::string> stale;
        // A FLAC result of a FLAC input carries the input's comments, its channel mask among them.
        FileMetadata judged = metadata;
        const auto flac = [](int format) { return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC; };
        if (flac(source.info().format) && flac(result.info.format)) judged.channelMap.clear();
        const std::vector<std::string> missing = itemsLeftOut(result.info, judged, chunks, stale);
        if (!missing.empty()) {
            // Most of these a container could hold; it is libsndfile's writer that has no place for them.
            const std::string kind = describeFormat(choice.format);
            warnings.push_back(quoted(target) + ": " + listed(missing) + " of the input cannot be written into the " +
                               kind.substr(0, kind.find(' ')) + " result; left out");
        }
        if (!stale.empty()) {
            const bool one = stale.size() == 1;
            warnings.push_back(quoted(target) + (one ? ": the comment " : ": the comments ") + listed(stale) +
                               " of the input" + (one ? " is" : " are") + " left out: the cleaning makes " +
                               (one ? "it" : "them") + " wrong");
        }
        if (!chunks.list().problem.empty() && carriesInto(chunks.list().container, containerOf(choice.format))) {
            warnings.push_back(quoted(plan.input) + ": " + chunks.list().problem +
                               " cannot be read, so they are not carried into " + quoted(target));
        }
    }
    result.encoding = encoderSetting(result.info, source, readPath, plan.quality);
    return result;
}

// Appends to the finished result the input's chunks it lacks (see extra_chunks.h).
void carryChunks(const InputChunks& input, const PendingFile& result, const std::string& name,
                 const std::vector<std::string>& readTexts, std::vector<std::string>& warnings) {
    struct stat status {};
    if (!input.walked() || ::fstat(result.fd(), &status) != 0) return;
    const ReadAt output = readerOf(result.fd());
    const ChunkList own = listChunks(output, static_cast<std::uint64_t>(status.st_size));
    if (!carriesInto(input.list().container, own.container)) return;  // named before the run
    const std::string shown = result.shownTarget();
    if (own.bigEndian != input.list().bigEndian) {
        // A big-endian WAV written little-endian: the chunks' numbers would be read backwards.
        const std::vector<std::string> lost = chunksLeftOut(readerOf(input.fd()), input.list(), readTexts);
        if (!lost.empty()) {
            warnings.push_back(shown + ": " + listed(lost) +
                               " of the input cannot be carried into a result of the other byte order; left out");
        }
        return;
    }
    const Carriage carriage = planCarriage(readerOf(input.fd()), input.list(), output, own);
    for (const std::string& problem : carriage.problems) {
        warnings.push_back(quoted(name) + ": " + problem + " cannot be read, so they are not carried into " + shown);
    }
    if (!carriage.pieces.empty() &&
        !appendCarriage(input.fd(), result.fd(), static_cast<std::uint64_t>(status.st_size), own, carriage, shown)) {
        warnings.push_back(shown + ": the input's other chunks would take the result past its container's 4 GB; left out");
    }
}

// Gives a FLAC result of a FLAC input the input's blocks and comments it lacks (see tag_blocks.h).
void carryFlacBlocks(const InputChunks& input, const PendingFile& result) {
    struct stat status {};
    if (input.fd() < 0 || ::fstat(result.fd(), &status) != 0) return;
    const FlacLayout in = listFlacBlocks(readerOf(input.fd()), input.size());
    if (!in.flac) return;
    const ReadAt output = readerOf(result.fd());
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FlacLayout own = listFlacBlocks(output, size);
    if (!own.flac || !own.problem.empty()) return;
    const std::vector<unsigned char> metadata = carriedFlacMetadata(readerOf(input.fd()), in, output, own);
    const std::string shown = result.shownTarget();
    if (!metadata.empty()) rewriteFlacMetadata(result.fd(), size, own, metadata, shown);
}

SoundFile startOutput(const PendingFile& file, const ResultPlan& plan, const FileMetadata& metadata) {
    SoundFile output = SoundFile::openWrite(file.fd(), file.target(), plan.info);
    applyEncoderSetting(output, plan.encoding);
    writeMetadata(output, metadata);
    return output;
}

std::string decibels(double value, const char* format = "%.1f") {
    if (std::isnan(value)) return "n/a";
    if (std::isinf(value)) return value < 0 ? "silence" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string clipText(sf_count_t clipped, const char* what = "samples") {
    if (clipped == 0) return std::string("no ") + what + " clipped";
    return std::to_string(clipped) + " " + what + " clipped";
}

std::string nameList(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += (i + 1 == names.size()) ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// What a channel too short for the detector calls for: the detector compares the segments of a
// frame and needs three of them, which at the run's lengths take more than `below` samples. A file
// longer than that has frames too short for them.
std::string tooShortAdvice(std::int64_t below, sf_count_t fileFrames) {
    return "the noise is found by comparing at least three segments of a frame, which take more than " +
           std::to_string(below) + " samples at these lengths: try a shorter --segment-length" +
           (fileFrames > below ? " or a longer --frame-length" : "");
}

// One line per channel: what the run took as noise and what it did there and elsewhere.
std::string channelLine(const ChannelOutcome& c, const JobResult& result) {
    std::string line = "  " + c.name + ": ";
    const std::string suggestion = "try a lower --threshold (now " + thresholdText(result.threshold) + " dB)";
    if (c.silent) return line + "digital silence throughout, nothing to clean";
    if (c.silentPauses) return line + "its pauses are digital silence, nothing to clean";
    if (c.noNoiseFound && c.framesTooShortBelow > 0) {
        const bool frames = result.frames > c.framesTooShortBelow;  // the file is long enough, its frames are not
        return line + (frames ? "its frames are too short" : "too short") + " to find noise in, so " +
               channelPhrase(c.name) + " came out unchanged; " +
               tooShortAdvice(c.framesTooShortBelow, result.frames);
    }
    if (c.noNoiseFound) {
        line += "no noise-only passage was found, so " + channelPhrase(c.name) + " came out unchanged; " + suggestion;
        return line;
    }
    if (!c.figures) {
        line += c.changed ? "cleaned" : "came out unchanged";
    } else {
        const ChannelFigures& f = *c.figures;
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", 100.0 * f.noiseShare);
        line += std::string(share) + " taken as noise, there " + decibels(f.noiseBeforeDb) + " dB FS before, " +
                decibels(f.noiseAfterDb) + " after (" + decibels(f.noiseChangeDb, "%+.1f") + " dB); other passages " +
                decibels(f.otherChangeDb, "%+.2f") + " dB; " + std::to_string(f.waitedFrames) + " of " +
                std::to_string(f.frameCount) + (f.frameCount == 1 ? " frame" : " frames") + " waited for a profile";
        // Frames still waiting at the end: the only profile came from the last frame, too late for
        // the frames before it. The last of them still cross-fades into the cleaned frame after it.
        if (f.uncleanedFrames > 0) {
            line += f.uncleanedFrames == 1
                        ? " (only the last frame made one, so that frame came out as it went in, but for the "
                          "cross-fade into the frame after it)"
                        : " (only the last frame made one, so those " + std::to_string(f.uncleanedFrames) +
                              " came out as they went in, but for the cross-fade into the frame after them)";
        }
    }
    if (result.clipCounted) line += "; " + clipText(c.clippedSamples);
    return line;
}

std::string summaryOf(const JobPlan& plan, const JobResult& result, const OutputReport& report, bool analysed) {
    char head[256];
    const double seconds = static_cast<double>(result.frames) / result.sampleRate;
    std::snprintf(head, sizeof head, "%d channel%s, %d Hz, %.2f s, %s", result.channelCount,
                  result.channelCount == 1 ? "" : "s", result.sampleRate, seconds, result.format.c_str());
    std::string text = printableName(plan.input);
    if (plan.dryRun) text += " (dry run, nothing written)";
    else if (plan.inPlace) text += result.keptAsItWas ? " (in place; nothing changed, so the file was left as it was)" : " (in place)";
    else text.append(" -> ").append(printableName(plan.output)).append(result.copiedInput ? " (nothing changed: a copy of the input)" : "");
    text.append(": ").append(head);
    text += ", threshold " + thresholdText(result.threshold) + " dB" + (result.thresholdChosen ? " (auto)" : "");
    if (plan.residual && !plan.dryRun) text += ", residual -> " + printableName(*plan.residual);
    if (result.clipCounted) text += ", " + clipText(result.clippedSamples);
    if (plan.residual && result.clippedResidualSamples > 0) text += ", " + clipText(result.clippedResidualSamples, "residual samples");
    if (result.frames == 0) return text + "; the file holds no audio, nothing to clean";
    if (!analysed && report.removedEnergy > 0.0 && report.inputEnergy > 0.0) {
        // Without the plug-in's analysis only the whole file's figure is known.
        char removed[64];
        std::snprintf(removed, sizeof removed, ", removed %.1f dB below the input level",
                      10.0 * std::log10(report.inputEnergy / report.removedEnergy));
        text += removed;
    }
    for (const ChannelOutcome& c : result.channels) {
        if (analysed || !c.changed) text.append("\n").append(channelLine(c, result));
    }
    return text;
}

// A writer's destination in a dry run: the data goes nowhere, but libsndfile encodes it all the
// same, so that the figures are those of the real output format. Some writers go back to finish
// their headers (PAF, XI, GSM 6.10 in AIFF and W64 refuse to start where they cannot), so the
// sink takes seeks as a file does: it keeps a position and a length, and forgets the bytes.
class DiscardedOutput {
public:
    DiscardedOutput() = default;
    DiscardedOutput(const DiscardedOutput&) = delete;
    DiscardedOutput& operator=(const DiscardedOutput&) = delete;
    // The writer; it must be closed before this object goes.
    SoundFile start(const std::string& name, const SF_INFO& info) { return SoundFile::openWrite(io_, this, name, info); }

private:
    static DiscardedOutput& of(void* user) { return *static_cast<DiscardedOutput*>(user); }
    static sf_count_t length(void* user) { return of(user).length_; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        DiscardedOutput& d = of(user);
        const sf_count_t base = whence == SEEK_CUR ? d.position_ : whence == SEEK_END ? d.length_ : 0;
        d.position_ = std::max<sf_count_t>(0, base + offset);
        return d.position_;
    }
    static sf_count_t read(void*, sf_count_t, void*) { return 0; }  // nothing is kept to read back
    static sf_count_t write(const void*, sf_count_t count, void* user) {
        DiscardedOutput& d = of(user);
        d.position_ += count;
        d.length_ = std::max(d.length_, d.position_);
        return count;
    }
    static sf_count_t tell(void* user) { return of(user).position_; }

    SF_VIRTUAL_IO io_{length, seek, read, write, tell};
    sf_count_t position_ = 0;
    sf_count_t length_ = 0;
};

// silentPauses: the channels whose pauses the automatic threshold found to be digital silence.
void describeChannels(const JobPlan& plan, const SoundFile& source, const OutputReport& report,
                      const std::vector<std::optional<ChannelAnalysis>>& analyses, const std::vector<bool>& silentPauses,
                      JobResult& result) {
    const std::vector<std::string> names = channelNames(source.channels(), channelLayout(source));
    bool analysed = result.frames > 0;
    for (const auto& a : analyses) analysed = analysed && a.has_value();
    std::vector<std::string> unchangedNames;
    for (int ch = 0; ch < source.channels(); ++ch) {
        const auto index = static_cast<std::size_t>(ch);
        ChannelOutcome c;
        c.name = names[index];
        c.changed = index < report.channelChanged.size() && report.channelChanged[index];
        c.clippedSamples = index < report.channelClipped.size() ? report.channelClipped[index] : 0;
        // A channel of digital silence has no noise to find: it is not one to try again.
        c.silent = result.frames > 0 && !c.changed && index < report.channelSounds.size() && !report.channelSounds[index];
        // So is a channel whose pauses are digital silence, left as it was by the automatic threshold.
        c.silentPauses = result.frames > 0 && !c.changed && !c.silent && index < silentPauses.size() && silentPauses[index];
        if (analysed) {
            c.figures = figuresOf(*analyses[index]);
            c.noNoiseFound = !c.figures->noiseFound && !c.silent && !c.silentPauses;
            const ChannelAnalysis& a = *analyses[index];
            const bool frameOfThree = std::any_of(a.frames.begin(), a.frames.end(),
                                                  [](const ZelFrameEntry& f) { return f.segmentCount >= 3; });
            if (c.noNoiseFound && !frameOfThree) {
                // Three segments, each a hop after the one before, reach one overlap short of two lengths.
                c.framesTooShortBelow = 2 * static_cast<std::int64_t>(a.header.segmentLength) - a.header.segmentOverlap;
            }
            if (plan.pictures) c.analysis = analyses[index];
        } else {
            // Without an analysis the output itself is all there is to go by.
            c.noNoiseFound = result.frames > 0 && !c.changed && !c.silent && !c.silentPauses;
        }
        if (c.noNoiseFound) {
            result.unchangedChannels.push_back(ch + 1);
            unchangedNames.push_back(channelPhrase(c.name));
        }
        result.channels.push_back(std::move(c));
    }
    result.nothingToClean = result.frames > 0 && std::all_of(result.channels.begin(), result.channels.end(),
                                                             [](const ChannelOutcome& c) { return c.silent || c.silentPauses; });
    if (result.frames == 0) {
        result.status = JobStatus::unchanged;
        result.reason = "the file holds no audio";
    } else if (result.nothingToClean) {
        // Left as it was, as an empty file is: not a file without noise to try again.
        result.status = JobStatus::unchanged;
        const bool allSilent = std::all_of(result.channels.begin(), result.channels.end(),
                                           [](const ChannelOutcome& c) { return c.silent; });
        result.reason = allSilent ? "digital silence throughout, nothing to clean" : "its pauses are digital silence, nothing to clean";
    } else if (!unchangedNames.empty() && std::all_of(result.channels.begin(), result.channels.end(), [](const ChannelOutcome& c) {
                   return !c.noNoiseFound || c.framesTooShortBelow > 0;
               })) {
        // Every channel without noise is too short for the detector (they all are, being one file).
        result.status = JobStatus::unchanged;
        std::int64_t below = 0;
        for (const ChannelOutcome& c : result.channels) below = std::max(below, c.framesTooShortBelow);
        result.reason = std::string(result.frames > below ? "the frames are too short" : "too short") +
                        " to find noise in; " + tooShortAdvice(below, result.frames);
    } else if (!unchangedNames.empty()) {
        // The file is cleaned when any channel of it is; the reason names those left as they were.
        const bool anyChanged = std::any_of(result.channels.begin(), result.channels.end(),
                                            [](const ChannelOutcome& c) { return c.changed; });
        result.status = anyChanged ? JobStatus::cleaned : JobStatus::unchanged;
        const bool all = unchangedNames.size() == names.size();
        result.reason = "no noise-only passage was found in " +
                        (all && names.size() > 1 ? std::string("any channel") : nameList(unchangedNames)) +
                        "; try a lower --threshold (now " + thresholdText(result.threshold) + " dB)";
    } else {
        result.status = JobStatus::cleaned;
    }
    result.summary = summaryOf(plan, result, report, analysed);
}

// The segments' and short passages' mean powers from the file itself, for the channels whose
// segments do not fit the blocks gathered during the pass (parameters without a common divisor of
// 32 samples, or a plug-in that lays its segments out otherwise): one more reading of the file,
// in blocks.
void powersFromFile(const SoundFile& source, std::vector<ChannelMargins>& channels) {
    struct Span {
        SegmentSpan at;
        std::size_t channel;
        std::size_t index;
        double sum;
    };
    std::vector<Span> spans;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        ChannelMargins& c = channels[ch];
        if (!c.segmentPowers.empty() || c.margins.empty()) continue;
        for (std::size_t j = 0; j < c.frameSegments.size(); ++j) {
            for (std::int32_t k = 0; k < c.frameSegments[j]; ++k) spans.push_back({segmentSpan(c, j, k), ch, 0, 0.0});
        }
        c.segmentPowers.assign(c.margins.size(), 0.0);
    }
    // The short passages of the same channels (those whose segments fit the blocks have theirs).
    std::vector<std::vector<double>> passageSums(channels.size());
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        ChannelMargins& c = channels[ch];
        if (!c.passagePowers.empty() || c.margins.empty()) continue;
        c.passageLength = passageLength(c.sampleRate, 1, source.frames());
        const auto passages = static_cast<std::size_t>((source.frames() + c.passageLength - 1) / c.passageLength);
        passageSums[ch].assign(passages, 0.0);
    }
    if (spans.empty()) return;
    std::size_t next = 0;
    for (Span& s : spans) {
        if (next > 0 && spans[next - 1].channel != s.channel) next = 0;
        s.index = next++;
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at.start < b.at.start; });
    SoundFile file = source.openAgain();
    const auto nch = static_cast<std::size_t>(file.channels());
    constexpr sf_count_t kBlock = 65536;
    std::vector<float> block(static_cast<std::size_t>(kBlock) * nch);
    std::size_t first = 0;  // spans before it end before the block being read
    const bool passagesWanted =
        std::any_of(passageSums.begin(), passageSums.end(), [](const std::vector<double>& v) { return !v.empty(); });
    for (sf_count_t start = 0; start < file.frames() && (first < spans.size() || passagesWanted); start += kBlock) {
        const sf_count_t count = std::min(kBlock, file.frames() - start);
        file.readFrames(block.data(), count);
        const sf_count_t end = start + count;
        for (std::size_t ch = 0; ch < passageSums.size() && ch < nch; ++ch) {
            if (passageSums[ch].empty()) continue;
            const std::int64_t length = channels[ch].passageLength;
            for (sf_count_t p = start; p < end; ++p) {
                const double x = block[static_cast<std::size_t>(p - start) * nch + ch];
                passageSums[ch][static_cast<std::size_t>(p / length)] += x * x;
            }
        }
        while (first < spans.size() && spans[first].at.end <= start) ++first;
        for (std::size_t i = first; i < spans.size() && spans[i].at.start < end; ++i) {
            Span& s = spans[i];
            if (s.channel >= nch) continue;
            const sf_count_t from = std::max<sf_count_t>(s.at.start, start);
            const sf_count_t to = std::min<sf_count_t>(s.at.end, end);
            for (sf_count_t p = from; p < to; ++p) {
                const double x = block[static_cast<std::size_t>(p - start) * nch + s.channel];
                s.sum += x * x;
            }
        }
    }
    for (const Span& s : spans) {
        const std::int64_t length = s.at.end - s.at.start;
        channels[s.channel].segmentPowers[s.index] = length > 0 ? s.sum / static_cast<double>(length) : NAN;
    }
    for (std::size_t ch = 0; ch < passageSums.size(); ++ch) {
        const std::int64_t length = channels[ch].passageLength;
        for (std::size_t i = 0; i < passageSums[ch].size(); ++i) {
            const std::int64_t from = static_cast<std::int64_t>(i) * length;
            const std::int64_t to = std::min<std::int64_t>(from + length, source.frames());
            channels[ch].passagePowers.push_back(passageSums[ch][i] / static_cast<double>(to - from));
        }
    }
}

// The analysing pass and the rule (see auto_threshold.h). `chosen` tells whether the rule chose;
// silentPauses then tells, for each channel, whether its pauses are digital silence.
// When auto was not asked for by name, a plug-in that cannot analyse, or whose analysis does not
// hold together (`problem` says why), runs at plan's threshold; when it was, the file fails.
// source: the input, opened by the job; the pass reads it through a reader of its own.
float chooseFor(const PluginLibrary& library, const JobPlan& plan, const SoundFile& source,
                const std::function<void(double)>& progress, bool& chosen, std::string& problem,
                std::vector<bool>& silentPauses) {
    SoundFile analysed = source.openAgain();
    std::vector<ChannelMargins> margins(static_cast<std::size_t>(analysed.channels()));
    // The segments' levels, from the samples the effect is handed as it reads them: no second
    // reading of the file.
    SourceLevels levels(analysed.channels(), analysed.frames(), SourceLevels::blockFor(plan.parameters));
    problem.clear();
    SessionOptions pass;
    pass.parameters = plan.parameters;
    // The margins do not depend on the threshold. At the largest one the detector confirms
    // (almost) nothing, so the pass makes no noise estimates that nothing would use.
    pass.parameters.detectionThreshold = FLT_MAX;
    pass.failReadAt = plan.failReadAt;
    pass.threads = plan.threads;
    pass.analyseOnly = true;
    pass.keepMargins = true;
    pass.onRead = [&levels](sf_count_t position, sf_count_t frames, const float* const* channels) {
        levels.add(position, frames, channels);
    };
    pass.progress = [&progress](double f) {
        if (progress) progress(0.35 * f);
    };
    pass.afterRun = [&](EffectInstance& effect) {
        for (int ch = 0; ch < analysed.channels() && problem.empty(); ++ch) {
            const std::optional<ChannelAnalysis> a = readAnalysis(effect, ch, analysed.channels(), analysed.frames(), problem);
            if (a && problem.empty()) problem = marginsProblem(*a);
            if (!a || !problem.empty()) {
                if (problem.empty()) problem = "it kept no margins";
                problem = "the plug-in's analysis of " +
                          channelPhrase(channelName(ch, analysed.channels(), channelLayout(analysed))) +
                          " cannot choose a threshold: " + problem;
                return;
            }
            margins[static_cast<std::size_t>(ch)] = marginsOf(*a, &levels);
        }
    };
    chosen = false;
    try {
        OfflineSession(analysed, nullptr, pass).run(library);
    } catch (const AnalysisUnavailable&) {
        if (plan.autoAsked) throw;
        return plan.parameters.detectionThreshold;
    }
    if (problem.empty() && !levels.complete()) {
        problem = "the plug-in did not read the whole file in its analysis";
    }
    if (!problem.empty()) {
        problem = quoted(plan.input) + ": " + problem;
        if (plan.autoAsked) throw FileError(problem);
        problem += "; the default threshold is used";
        return plan.parameters.detectionThreshold;
    }
    powersFromFile(source, margins);
    AutoThresholdRule rule;
    rule.defaultThreshold = plan.parameters.detectionThreshold;
    chosen = true;
    silentPauses.clear();
    for (const ChannelMargins& channel : margins) silentPauses.push_back(silentBetweenSounds(channel, rule));
    // A signal ends the choice early; the run then stops at its first read, as any job does.
    return chooseThreshold(margins, rule, [] { return interruption() != 0; });
}

// Fills in `result` as the job learns about the file, so that one that fails part way (it throws)
// still shows what was known of it.
void run(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress,
         JobResult& result) {
    // A stream (standard input, a FIFO) is read whole into a copy first: the job reads its input
    // twice and libsndfile seeks in most formats.
    std::optional<SpooledInput> spool;
    if (readAsStream(plan.input)) spool.emplace(plan.input);
    const std::string readPath = spool ? spool->path() : plan.input;
    SoundFile source = SoundFile::openRead(readPath, plan.input);
    result.inputRead = true;
    result.frames = source.frames();
    result.sampleRate = source.info().samplerate;
    result.channelCount = source.channels();
    std::string target = plan.output.empty() ? plan.input : plan.output;
    std::string written = target;  // the file the result goes to (the one a link given as -o points to)
    mode_t mode = plan.newFileMode;
    if (plan.inPlace) {
        // Replace the file itself, also when the name given is a symbolic link to it.
        char resolved[PATH_MAX];
        if (::realpath(plan.input.c_str(), resolved) == nullptr) {
            throw FileError(quoted(plan.input) + ": cannot resolve its path: " + std::strerror(errno));
        }
        target = resolved;
        written = target;
        struct stat status {};
        if (::stat(target.c_str(), &status) == 0) mode = status.st_mode & 07777;
    } else if (!plan.output.empty()) {
        checkDestination(plan.input, target, plan.force, "output");
        if (!isStreamTarget(target)) written = followLinks(target);
    }
    const bool writeResidual = plan.residual && !plan.dryRun;
    std::string residualWritten;
    if (writeResidual) {
        checkDestination(plan.input, *plan.residual, plan.force, "residual");
        residualWritten = followLinks(*plan.residual);
        std::error_code ignored;
        if (std::filesystem::weakly_canonical(residualWritten, ignored) == std::filesystem::weakly_canonical(written, ignored)) {
            throw FileError(quoted(*plan.residual) + ": the residual and the output cannot be the same file");
        }
    }

    // Decided before anything is created: a format that cannot be written fails here.
    const FileMetadata metadata = readMetadata(source);
    const InputChunks chunks(readPath);
    std::vector<std::string> warnings;
    // Warnings of what the result will not keep, and of what replacing the input costs: void where
    // the result turns out to be the input itself (its bytes copied, or the file left as it was).
    std::vector<std::pair<std::size_t, std::size_t>> aboutResult;  // [from, to) in warnings
    const ResultPlan outputPlan =
        planResult(plan, readPath, source, metadata, chunks, target, plan.nameTellsType, warnings, true);
    aboutResult.emplace_back(0, warnings.size());
    result.format = describeFormat(outputPlan.info.format);
    std::optional<ResultPlan> residualPlan;
    if (writeResidual) {
        residualPlan = planResult(plan, readPath, source, metadata, chunks, *plan.residual, true, warnings, false);
    }
    // The encoders --quality sets are the lossy ones; for any other result it changes nothing.
    result.qualityIgnored = plan.quality && !isLossy(outputPlan.info.format) &&
                            !(residualPlan && isLossy(residualPlan->info.format));

    // The automatic threshold: an analysing pass over the whole file that keeps the detector's
    // margins (nothing is written), the rule on them, with the level check of what the value found
    // takes measured on the input here (auto_threshold.h). Then the real run at the chosen value.
    EffectParameters parameters = plan.parameters;
    bool chosen = false;
    std::string autoProblem;
    std::vector<bool> silentPauses;
    if (plan.autoThreshold && source.frames() > 0) {
        parameters.detectionThreshold = chooseFor(library, plan, source, progress, chosen, autoProblem, silentPauses);
    }

    std::optional<PendingFile> outputFile;
    std::optional<DiscardedOutput> discarded;
    if (plan.dryRun) discarded.emplace();
    else outputFile.emplace(written, mode);
    if (outputFile && plan.inPlace) {
        const std::size_t from = warnings.size();
        const std::vector<std::string> lost = outputFile->takeAttributesOf(target);
        if (!lost.empty()) warnings.push_back(quoted(plan.input) + ": replaced without " + listed(lost));
        struct stat status {};
        if (::stat(target.c_str(), &status) == 0 && status.st_nlink > 1) {
            warnings.push_back(quoted(plan.input) + ": has " + std::to_string(status.st_nlink) +
                               " hard links; the file is replaced, so its other names keep the old audio");
        }
        aboutResult.emplace_back(from, warnings.size());
    }
    std::optional<PendingFile> residualFile;
    if (writeResidual) residualFile.emplace(residualWritten, plan.newFileMode);
    SoundFile output = discarded ? discarded->start(target, outputPlan.info)
                                 : SoundFile::openWrite(outputFile->fd(), target, outputPlan.info);
    applyEncoderSetting(output, outputPlan.encoding);
    writeMetadata(output, cleanedMetadata(metadata, outputPlan.info));
    std::optional<SoundFile> residual;
    if (residualFile) residual.emplace(startOutput(*residualFile, *residualPlan, cleanedMetadata(metadata, residualPlan->info)));

    SoundFile original = source.openAgain();
    BlockWriter writer(original, output, residual ? &*residual : nullptr);
    // Standard output (or a device or pipe) is copied out of its temporary file at the end and
    // never synced: nothing there needs to reach the disk early.
    if (outputFile && !outputFile->temporary().empty()) writer.startWritebackOn(outputFile->fd());
    std::optional<SpectrogramGatherer> pictures;
    if (plan.pictures && source.frames() > 0) {
        pictures.emplace(source.channels(), source.frames(), source.info().samplerate);
        writer.setObserver([&pictures](sf_count_t position, sf_count_t frames, const float* in, const float* out) {
            pictures->add(position, frames, in, out);
        });
    }
    std::vector<std::optional<ChannelAnalysis>> analyses(static_cast<std::size_t>(source.channels()));
    if (!autoProblem.empty()) warnings.push_back(autoProblem);
    if (source.frames() > 0) {
        SessionOptions session;
        session.parameters = parameters;
        session.failReadAt = plan.failReadAt;
        session.threads = plan.threads;
        if (chosen) {
            session.progress = [&progress](double f) {
                if (progress) progress(0.35 + 0.65 * f);
            };
        } else {
            session.progress = progress;
        }
        session.afterRun = [&](EffectInstance& effect) {
            for (int ch = 0; ch < source.channels(); ++ch) {
                std::string problem;
                analyses[static_cast<std::size_t>(ch)] = readAnalysis(effect, ch, source.channels(), source.frames(), problem);
                if (!problem.empty()) {
                    warnings.push_back(quoted(plan.input) + ": the plug-in's analysis of " +
                                       channelPhrase(channelName(ch, source.channels(), channelLayout(source))) +
                                       " is left out: " + problem);
                }
            }
        };
        OfflineSession(source, &writer, session).run(library);
    } else {
        // An empty file has nothing to process: the effect is not run, the output is an empty file
        // of the same format.
        writer.finish();
    }
    output.close();
    if (residual) residual->close();
    // A file replaced by samples equal to its own would only be written again: for a lossy or
    // ADPCM format encoded again, which loses quality. In place it is left as it was instead.
    const std::vector<bool>& changed = writer.report().channelChanged;
    const bool nothingChanged = std::none_of(changed.begin(), changed.end(), [](bool c) { return c; });
    const bool keep = plan.inPlace && nothingChanged;
    // Elsewhere, a result of the input's own format and encoder setting is then the input itself:
    // its bytes are copied, not encoded again (--quality sets only the lossy encoders).
    const bool qualityAsked = plan.quality && isLossy(outputPlan.info.format);
    const bool sameAsInput = nothingChanged && !qualityAsked && outputPlan.info.format == source.info().format &&
                             outputPlan.info.channels == source.channels() &&
                             outputPlan.info.samplerate == source.info().samplerate;
    const bool copy = outputFile && !plan.inPlace && sameAsInput;
    // A dry run tells what the run would do: the same.
    if (keep || (!plan.inPlace && sameAsInput)) {
        for (auto range = aboutResult.rbegin(); range != aboutResult.rend(); ++range) {
            warnings.erase(warnings.begin() + static_cast<std::ptrdiff_t>(range->first),
                           warnings.begin() + static_cast<std::ptrdiff_t>(range->second));
        }
    }
    if (copy) outputFile->holdCopyOf(readPath, plan.input);
    // libsndfile's MP3 encoder writes the header that marks its delay and padding into the first
    // frame; at a low bitrate the frame has no room for it, and every player then gives the result
    // those samples too, at its start and its end.
    if (outputFile && !copy && !keep && (outputPlan.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III &&
        !mp3CountsItsFrames(outputFile->fd())) {
        warnings.push_back(outputFile->shownTarget() +
                           ": at this bitrate the MP3 encoder finds no room for the header that marks its delay and "
                           "padding, so players give the result about a thousand samples more, at its start and its "
                           "end; a higher --quality (such as 64k) keeps its length");
    }
    else if (outputFile && !keep) {
        carryChunks(chunks, *outputFile, plan.input, textsOf(metadata), warnings);
        if ((outputPlan.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) carryFlacBlocks(chunks, *outputFile);
    }
    // The residual first: it is a new file, and if it cannot be put in place the input and the
    // output are still untouched. Should the output then fail, the residual goes again.
    if (residualFile) residualFile->commit(plan.force);
    try {
        if (outputFile && !keep) outputFile->commit(plan.force || plan.inPlace);
    } catch (...) {
        if (residualFile) ::unlink(residualFile->target().c_str());
        throw;
    }

    result.ok = true;
    result.keptAsItWas = keep && outputFile.has_value();
    result.copiedInput = copy;
    result.format = describeFormat(output.info().format);
    result.threshold = parameters.detectionThreshold;
    result.thresholdChosen = chosen;
    for (const auto& a : analyses) {
        if (a) result.threshold = a->header.threshold;  // the one the run used
    }
    const OutputReport& report = writer.report();
    result.clipCounted = !holdsValuesBeyondFullScale(output.info().format);
    result.clippedSamples = report.clippedSamples;
    result.clippedResidualSamples = report.clippedResidualSamples;
    result.warnings = std::move(warnings);
    describeChannels(plan, source, report, analyses, silentPauses, result);
    if (plan.pictures) result.reportSection = reportSection(plan, result, pictures ? &*pictures : nullptr);
    for (ChannelOutcome& c : result.channels) c.analysis.reset();  // drawn: no longer needed
}

// The result of a job that failed: nothing of the run, but what was learnt of the file before.
JobResult failedResult(const JobResult& partial, const std::string& what) {
    JobResult result;
    result.inputRead = partial.inputRead;
    result.frames = partial.frames;
    result.sampleRate = partial.sampleRate;
    result.channelCount = partial.channelCount;
    result.format = partial.format;
    result.summary = what;
    result.reason = what;
    return result;
}

}  // namespace

JobResult runJob(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress) {
    const auto started = std::chrono::steady_clock::now();
    JobResult result;
    try {
        run(library, plan, progress, result);
    } catch (const std::exception& error) {
        result = failedResult(result, errorText(error, plan.input));
        result.threshold = plan.parameters.detectionThreshold;
        if (plan.pictures) result.reportSection = reportSection(plan, result, nullptr);
    }
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace hushmark::cli
