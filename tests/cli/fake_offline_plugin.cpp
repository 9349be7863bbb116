// A stand-in offline plug-in for the host's tests: it speaks the same interface as Hushmark, but
// its result is known exactly (every sample times 0.5), and on request it misbehaves the ways a
// faulty plug-in could, so that the host's defences can be seen to hold.
//
// HUSHMARK_FAKE_MODE selects the behaviour:
//   half          reads the whole source in blocks that step back 100 frames after each block,
//                 then writes input * 0.5 in blocks, once per channel per block (as Hushmark does)
//   replace       the same, but asks for no new file and writes over the source task
//   loud          the same as half, but writes input * 3.3: values of every kind, and beyond full
//                 scale wherever the input is louder than about 0.3
//   unity         the same as half, but writes the input as it is
//   no-start      takes the notification without calling audioMasterOfflineStart
//   read-beyond   asks to read past the end of the file
//   out-of-order  writes the second block first
//   short         leaves out the last block
//   nan           writes a NaN into the first block
//   refuse        answers the run with failure and a reason in the source task's outputText
//   stream        writes input * 0.5 block by block as it reads, holding one block: for files far
//                 larger than memory
//   stubborn      reads slowly (20 ms a block) and goes on when a read fails, as a plug-in that
//                 does not stop when the host asks it to
//   interleave    writes each block as soon as it has been read (reads and writes interleave),
//                 and before the last blocks reads the first ones again, failing with a reason
//                 if they differ from the first reading
//   twice         the same as half, but each block is written once more after every channel's
//                 write of it
//   analyse       the same as half, and it answers the vendor calls of an analysing pass: run options,
//                 and a record per channel with one frame per 8192 samples of four segments each:
//                 when margins were asked for, k - 2 + frame / 4 for the segment k of a frame
//                 (-infinity for channels after the first when HUSHMARK_FAKE_SILENT_RIGHT is set);
//                 segments of 2048 samples without overlap, each frame owning its own samples, the
//                 segments whose margin reaches the threshold flagged as noise;
//                 during an analyse-only run it reads the whole source and writes nothing
//   analyse-writes  as analyse, but writes during the analyse-only run too
//   analyse-skips as analyse, but leaves the last block unread during the analyse-only run
//   bad-analysis  as analyse, but its record's margin offset points beyond the record
//
// It declares the five parameters of Hushmark (HUSHMARK_FAKE_PARAMETERS=N declares N instead) and
// fails every run, with a reason, once the host has set a parameter it does not declare.
//
// HUSHMARK_FAKE_ANALYSIS makes it answer the vendor call for the analysis of its last run
// (host/vendor_records.h), with a record whose figures are known (unset: it knows no vendor call):
//   alternate       frames of 24000 samples that share 960; every segment (2400 samples, hop 1600)
//                   of the odd-numbered frames is taken as noise, none of the even ones; frame 0
//                   waited for a profile. Output: input * 0.5 as above
//   no-noise-last   the same, but the last channel has no noise at all: every frame waited and was
//                   never cleaned, the channel has no profile, and its output is its input
//   late-noise      the same frames, but only the last one is taken as noise: every frame before it
//                   waited and was never cleaned
//   no-noise        every channel like the last one above
//                   (with alternate, a file whose name holds "no-noise" is taken as no-noise)
//   bad-version, bad-offset, bad-owned, huge-size, refuse-fill
//                   alternate, but with a record that does not hold together in one way each
//   loud-profile    alternate, but every third bin of the profile holds the largest float
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/vendor_records.h"
#include "host/vst2_abi.h"

namespace {

struct FakeEffect {
    AEffect descriptor{};
    audioMasterCallback host = nullptr;
    std::string mode;
    std::uint32_t runFlags = 0;  // from the last ZEL_VENDOR_RUN_OPTIONS
    long lastFrames = -1;        // samples per channel of the last completed run
    int lastChannels = 0;
    float threshold = 5.0f;
    VstInt32 strayParameter = -1;  // the last index the host set beyond the declared parameters
    std::string analysis;
    std::string fileName;  // of the file last notified
    std::vector<std::vector<unsigned char>> records;  // per channel, after a run
};

constexpr int kFrameLength = 24000;
constexpr int kSegmentLength = 2400;
constexpr int kSegmentOverlap = 800;
constexpr int kFftSize = 8192;

bool channelHasNoise(const FakeEffect& fake, int channel, int channels) {
    if (fake.analysis == "no-noise" || fake.fileName.find("no-noise") != std::string::npos) return false;
    return !(fake.analysis == "no-noise-last" && channel == channels - 1);
}

// The record of one channel, laid out as the real plug-in lays it out: header, frame table,
// flags, profile, each part at a multiple of 8.
std::vector<unsigned char> makeRecord(const FakeEffect& fake, int channel, int channels, const std::vector<float>& in,
                                      const std::vector<float>& out, double rate) {
    const auto frames = static_cast<std::int64_t>(in.size());
    const bool noise = channelHasNoise(fake, channel, channels);
    const bool late = fake.analysis == "late-noise";
    std::vector<ZelFrameEntry> table;
    std::vector<unsigned char> flags;
    const std::int64_t step = kFrameLength - 960;
    const int hop = kSegmentLength - kSegmentOverlap;
    for (std::int64_t start = 0;; start += step) {
        ZelFrameEntry f{};
        f.firstSample = start;
        f.length = static_cast<std::int32_t>(std::min<std::int64_t>(kFrameLength, frames - start));
        f.segmentCount = f.length <= kSegmentLength ? 1 : 1 + (f.length - kSegmentLength + hop - 1) / hop;
        f.firstSegment = flags.size();
        const bool last = start + f.length >= frames;
        const std::size_t j = table.size();
        f.ownedStart = j == 0 ? 0 : start + 480;
        const std::int64_t ownedEnd = last ? frames : start + step + 480;
        f.ownedLength = static_cast<std::int32_t>(ownedEnd - f.ownedStart);
        const bool noiseFrame = noise && (late ? last : j % 2 == 1);
        flags.insert(flags.end(), static_cast<std::size_t>(f.segmentCount), noiseFrame ? 1 : 0);
        if (noiseFrame) f.state |= ZEL_FRAME_NOISE;
        if ((late && !last) || j == 0 || !noise) f.state |= ZEL_FRAME_WAITED;
        if ((late && !last) || !noise) f.state |= ZEL_FRAME_UNCLEANED;
        for (std::int64_t i = f.ownedStart; i < ownedEnd; ++i) {
            const double x = in[static_cast<std::size_t>(i)], y = out[static_cast<std::size_t>(i)];
            if (noiseFrame) {
                f.noiseInputEnergy += x * x;
                f.noiseOutputEnergy += y * y;
            } else {
                f.otherInputEnergy += x * x;
                f.otherOutputEnergy += y * y;
            }
        }
        f.noiseSamples = noiseFrame ? f.ownedLength : 0;
        table.push_back(f);
        if (last) break;
    }
    ZelAnalysisHeader h{};
    h.version = fake.analysis == "bad-version" ? 7 : ZEL_ANALYSIS_VERSION;
    h.runState = ZEL_RUN_COMPLETED;
    h.channel = channel;
    h.channelCount = channels;
    h.sampleRate = rate;
    h.length = frames;
    h.threshold = 5.0f;
    h.frameLength = kFrameLength;
    h.segmentLength = kSegmentLength;
    h.segmentOverlap = kSegmentOverlap;
    h.frameCount = static_cast<std::int32_t>(table.size());
    h.fftSize = kFftSize;
    h.profileBins = noise ? kFftSize / 2 : 0;
    h.segmentTotal = flags.size();
    auto align = [](std::uint64_t n) { return (n + 7) / 8 * 8; };
    h.framesOffset = sizeof h;
    h.flagsOffset = h.framesOffset + table.size() * sizeof(ZelFrameEntry);
    h.profileOffset = align(h.flagsOffset + flags.size());
    h.requiredSize = h.profileOffset + static_cast<std::uint64_t>(h.profileBins) * sizeof(float);
    if (fake.analysis == "bad-offset") h.profileOffset = h.requiredSize;  // the profile would lie beyond the end
    if (fake.analysis == "huge-size") h.requiredSize = std::uint64_t{1} << 62;
    if (fake.analysis == "bad-owned" && !table.empty()) table.back().ownedLength += 1;
    std::vector<unsigned char> record(fake.analysis == "huge-size" ? sizeof h : h.requiredSize, 0);
    std::memcpy(record.data(), &h, sizeof h);
    if (fake.analysis == "huge-size") return record;
    std::memcpy(record.data() + h.framesOffset, table.data(), table.size() * sizeof(ZelFrameEntry));
    std::memcpy(record.data() + h.flagsOffset, flags.data(), flags.size());
    for (int k = 0; k < h.profileBins && fake.analysis != "bad-offset"; ++k) {
        // A falling spectrum with a bump at 1 kHz: something to see in the report's picture.
        const double hz = k * rate / kFftSize;
        float magnitude = static_cast<float>(40.0 / (1.0 + hz / 200.0) * (1.0 + 3.0 * std::exp(-std::pow((hz - 1000.0) / 150.0, 2))));
        if (fake.analysis == "loud-profile" && k % 3 == 0) magnitude = std::numeric_limits<float>::max();
        std::memcpy(record.data() + h.profileOffset + static_cast<std::size_t>(k) * sizeof(float), &magnitude, sizeof magnitude);
    }
    return record;
}

// The vendor call for the analysis, as the record's rules say: a buffer that holds the header
// gets the header; one that holds the whole record gets it all and the answer 1.
VstIntPtr answerAnalysis(FakeEffect& fake, VstIntPtr channel, void* ptr) {
    if (fake.analysis.empty() || ptr == nullptr) return 0;
    if (channel < 0 || static_cast<std::size_t>(channel) >= fake.records.size()) return 0;
    std::uint64_t size = 0;
    std::memcpy(&size, ptr, sizeof size);
    const std::vector<unsigned char>& record = fake.records[static_cast<std::size_t>(channel)];
    if (size < sizeof(ZelAnalysisHeader)) return 0;
    const bool whole = size >= record.size() && fake.analysis != "huge-size";
    std::memcpy(static_cast<unsigned char*>(ptr) + sizeof size, record.data() + sizeof size,
                (whole ? record.size() : sizeof(ZelAnalysisHeader)) - sizeof size);
    return whole && fake.analysis != "refuse-fill" ? 1 : 0;
}

FakeEffect* fakeOf(AEffect* effect) { return static_cast<FakeEffect*>(effect->object); }

// Reads one block, writes it (once per channel), and goes on: positions beyond 2^31 frames and
// files beyond memory.
VstIntPtr stream(FakeEffect& fake, VstOfflineTask& source, VstOfflineTask& output) {
    AEffect* effect = &fake.descriptor;
    const double frames = source.numFramesInSourceFile;
    const int channels = source.numSourceChannels;
    const double block = std::min(source.sizeInputBuffer, output.sizeOutputBuffer);
    auto** in = static_cast<float**>(source.inputBuffer);
    auto** out = static_cast<float**>(output.outputBuffer);
    for (double position = 0; position < frames; position += block) {
        const auto n = static_cast<VstInt32>(std::min(block, frames - position));
        source.readPosition = position;
        source.readCount = n;
        source.progress = position / frames;
        if (fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f) == 0) return 0;
        for (int ch = 0; ch < channels; ++ch) {
            for (VstInt32 i = 0; i < n; ++i) out[ch][i] = 0.5f * in[ch][i];
            output.writePosition = position;
            output.writeCount = n;
            if (fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f) == 0) return 0;
        }
    }
    return 1;
}

VstIntPtr run(FakeEffect& fake, VstOfflineTask* tasks, VstIntPtr count) {
    AEffect* effect = &fake.descriptor;
    VstOfflineTask& source = tasks[0];
    VstOfflineTask& output = count >= 2 ? tasks[1] : tasks[0];
    if (fake.mode == "stream") return stream(fake, source, output);
    const auto frames = static_cast<long>(source.numFramesInSourceFile);
    const int channels = source.numSourceChannels;
    const long block = source.sizeInputBuffer;
    std::vector<std::vector<float>> audio(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    const auto in = [&source](int ch, long i) { return static_cast<float**>(source.inputBuffer)[ch][i]; };
    if (fake.mode == "refuse") {
        std::strcpy(source.outputText, "fake: parameters refused");
        return 0;
    }
    if (fake.strayParameter >= 0) {
        std::snprintf(source.outputText, sizeof source.outputText, "fake: parameter %d set, beyond the %d declared",
                      static_cast<int>(fake.strayParameter), static_cast<int>(fake.descriptor.numParams));
        return 0;
    }
    const bool analyseOnly = (fake.runFlags & ZEL_RUN_ANALYSE_ONLY) != 0;
    const bool writes = !analyseOnly || fake.mode == "analyse-writes";
    const long width = output.sizeOutputBuffer;
    auto** out = static_cast<float**>(output.outputBuffer);
    std::vector<std::vector<float>> written(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    const auto writeBlock = [&](long start) {
        const long n = std::min(width, frames - start);
        for (int ch = 0; ch < channels; ++ch) {
            const bool cleaned = fake.analysis.empty() || channelHasNoise(fake, ch, channels);
            const float gain = !cleaned ? 1.0f : fake.mode == "loud" ? 3.3f : fake.mode == "unity" ? 1.0f : 0.5f;
            for (long i = 0; i < n; ++i) out[ch][i] = gain * audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(start + i)];
            if (fake.mode == "nan" && start == 0 && ch == 0) out[0][0] = std::numeric_limits<float>::quiet_NaN();
            for (long i = 0; i < n; ++i) written[static_cast<std::size_t>(ch)][static_cast<std::size_t>(start + i)] = out[ch][i];
            output.writePosition = static_cast<double>(start);
            output.writeCount = static_cast<VstInt32>(n);
            fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f);
        }
        if (fake.mode == "twice") fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f);
    };
    long writtenEnd = 0;
    bool readAgain = false;
    long position = 0;
    while (position < frames) {
        source.readPosition = static_cast<double>(position);
        source.readCount = static_cast<VstInt32>(std::min(block, frames - position));
        if (fake.mode == "read-beyond") source.readCount = static_cast<VstInt32>(std::min(block, frames + 10 - position));
        source.progress = static_cast<double>(position) / static_cast<double>(frames);
        const VstIntPtr read = fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f);
        if (fake.mode == "stubborn") {
            ::usleep(20000);
            if (read == 0) source.readPosition = static_cast<double>(position + source.readCount);
        } else if (read == 0) {
            return 0;
        }
        for (int ch = 0; ch < channels; ++ch) {
            for (long i = 0; i < source.readCount; ++i) audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(position + i)] = in(ch, i);
        }
        const long next = static_cast<long>(source.readPosition);
        if (fake.mode == "analyse-skips" && analyseOnly && next + block >= frames) break;
        position = next < frames ? std::max(position + 1, next - 100) : next;  // step back, as frames do
        if (fake.mode != "interleave") continue;
        // Every block wholly before the next read is final: write it now.
        for (; writtenEnd + width <= position && writtenEnd < frames; writtenEnd += width) writeBlock(writtenEnd);
        if (!readAgain && position >= frames / 2) {
            // A stretch read again, as the effect does for frames that waited.
            readAgain = true;
            const long end = std::min(position, 3 * block);
            for (long at = 0; at < end;) {
                source.readPosition = static_cast<double>(at);
                source.readCount = static_cast<VstInt32>(std::min(block, end - at));
                if (fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f) == 0) return 0;
                for (int ch = 0; ch < channels; ++ch) {
                    for (long i = 0; i < source.readCount; ++i) {
                        if (in(ch, i) != audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(at + i)]) {
                            std::snprintf(source.outputText, sizeof source.outputText,
                                          "fake: a stretch read again differed at frame %ld, channel %d", at + i, ch);
                            return 0;
                        }
                    }
                }
                at += source.readCount;
            }
        }
    }
    fake.lastFrames = frames;
    fake.lastChannels = channels;
    if (!writes) return 1;
    if (fake.mode == "interleave") {
        for (; writtenEnd < frames; writtenEnd += width) writeBlock(writtenEnd);
    } else {
        std::vector<long> starts;
        for (long start = 0; start < frames; start += width) starts.push_back(start);
        if (fake.mode == "out-of-order" && starts.size() >= 2) std::swap(starts[0], starts[1]);
        if (fake.mode == "short" && !starts.empty()) starts.pop_back();
        for (const long start : starts) writeBlock(start);
    }
    fake.records.clear();
    if (!fake.analysis.empty()) {
        for (int ch = 0; ch < channels; ++ch) {
            fake.records.push_back(makeRecord(fake, ch, channels, audio[static_cast<std::size_t>(ch)],
                                              written[static_cast<std::size_t>(ch)], source.sourceSampleRate));
        }
    }
    return 1;
}

// The analysis record of one channel, laid out as the header, the frames and the margins.
VstIntPtr analysis(FakeEffect& fake, VstIntPtr channel, void* ptr) {
    if (ptr == nullptr || fake.lastFrames < 1 || channel < 0 || channel >= fake.lastChannels) return 0;
    auto* header = static_cast<ZelAnalysisHeader*>(ptr);
    const std::uint64_t given = header->size;
    if (given < sizeof(ZelAnalysisHeader)) return 0;
    const std::int32_t frames = static_cast<std::int32_t>((fake.lastFrames + 8191) / 8192);
    const std::uint64_t segments = 4u * static_cast<std::uint64_t>(frames);
    const bool margins = (fake.runFlags & ZEL_RUN_KEEP_MARGINS) != 0;
    const std::uint64_t framesOffset = sizeof(ZelAnalysisHeader);
    const std::uint64_t flagsOffset = framesOffset + frames * sizeof(ZelFrameEntry);
    const std::uint64_t marginsOffset = (flagsOffset + segments + 3) / 4 * 4;
    const std::uint64_t required = margins ? marginsOffset + segments * sizeof(float) : flagsOffset + segments;
    ZelAnalysisHeader h{};
    h.size = given;
    h.requiredSize = required;
    h.version = ZEL_ANALYSIS_VERSION;
    h.runState = ZEL_RUN_COMPLETED;
    h.channel = static_cast<std::int32_t>(channel);
    h.channelCount = fake.lastChannels;
    h.sampleRate = 48000.0;
    h.length = fake.lastFrames;
    h.threshold = fake.threshold;
    h.frameLength = 8192;
    h.frameCount = frames;
    h.segmentLength = 2048;
    h.segmentOverlap = 0;
    h.segmentTotal = segments;
    h.framesOffset = framesOffset;
    h.flagsOffset = flagsOffset;
    h.marginsOffset = fake.mode == "bad-analysis" ? required + 64 : margins ? marginsOffset : 0;
    std::memcpy(ptr, &h, sizeof h);
    if (given < required) return 0;
    auto* bytes = static_cast<unsigned char*>(ptr);
    std::memset(bytes + flagsOffset, 0, static_cast<std::size_t>(segments));
    const bool silent = channel > 0 && std::getenv("HUSHMARK_FAKE_SILENT_RIGHT") != nullptr;
    for (std::int32_t j = 0; j < frames; ++j) {
        ZelFrameEntry entry{};
        entry.firstSample = 8192 * static_cast<std::int64_t>(j);
        entry.length = static_cast<std::int32_t>(std::min<long>(8192, fake.lastFrames - 8192L * j));
        entry.segmentCount = 4;
        entry.firstSegment = 4u * static_cast<std::uint64_t>(j);
        entry.ownedStart = entry.firstSample;
        entry.ownedLength = entry.length;
        for (int k = 0; k < 4; ++k) {
            const float margin = silent ? -std::numeric_limits<float>::infinity()
                                        : static_cast<float>(k - 2) + static_cast<float>(j) / 4.0f;
            if (margins) std::memcpy(bytes + marginsOffset + (4u * j + k) * sizeof(float), &margin, sizeof margin);
            const bool taken = margin >= fake.threshold;
            bytes[flagsOffset + 4u * j + k] = taken ? 1 : 0;
            if (taken) entry.state |= ZEL_FRAME_NOISE;
        }
        std::memcpy(bytes + framesOffset + j * sizeof entry, &entry, sizeof entry);
    }
    return 1;
}

VstIntPtr vendor(FakeEffect& fake, VstInt32 tag, VstIntPtr value, void* ptr) {
    if (fake.mode != "analyse" && fake.mode != "analyse-writes" && fake.mode != "analyse-skips" &&
        fake.mode != "bad-analysis") {
        return 0;
    }
    if (tag == ZEL_VENDOR_RUN_OPTIONS) {
        const auto* options = static_cast<const ZelRunOptions*>(ptr);
        if (options == nullptr || options->size < sizeof(ZelRunOptions)) return 0;
        fake.runFlags = options->flags;
        return 1;
    }
    if (tag == ZEL_VENDOR_ANALYSIS) return analysis(fake, value, ptr);
    return 0;
}

void VSTCALLBACK setParameter(AEffect* effect, VstInt32 index, float value) {
    if (index < 0 || index >= effect->numParams) fakeOf(effect)->strayParameter = index;
    else if (index == 0) fakeOf(effect)->threshold = value;
}

VstIntPtr VSTCALLBACK dispatch(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float) {
    FakeEffect* fake = fakeOf(effect);
    switch (opcode) {
    case effClose:
        std::unique_ptr<FakeEffect>{fake};
        return 1;
    case effOfflineNotify:
        if (index == 0) return 1;
        if (ptr != nullptr) {
            const auto* file = static_cast<const VstAudioFile*>(ptr);
            fake->fileName.assign(file->name, strnlen(file->name, sizeof file->name));
        }
        if (fake->mode == "no-start" || fake->mode == "live-only") return 1;
        return fake->host(effect, audioMasterOfflineStart, fake->mode == "replace" ? 0 : 1, value, ptr, 0.0f);
    case effOfflinePrepare:
        return 1;
    case effGetPlugCategory:
        // "live-only": an effect for live streams, which never takes up a file.
        return fake->mode == "live-only" ? kPlugCategEffect : kPlugCategOfflineProcess;
    case effOfflineRun:
        return run(*fake, static_cast<VstOfflineTask*>(ptr), value);
    case effVendorSpecific:
        if (fake->mode == "analyse" || fake->mode == "analyse-writes" || fake->mode == "analyse-skips" ||
            fake->mode == "bad-analysis") {
            return vendor(*fake, index, value, ptr);
        }
        return index == ZEL_VENDOR_ANALYSIS ? answerAnalysis(*fake, value, ptr) : 0;
    default:
        return 0;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
    if (host == nullptr || host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    auto fake = std::make_unique<FakeEffect>();
    fake->host = host;
    const char* mode = std::getenv("HUSHMARK_FAKE_MODE");
    fake->mode = mode != nullptr ? mode : "half";
    const char* analysis = std::getenv("HUSHMARK_FAKE_ANALYSIS");
    fake->analysis = analysis != nullptr ? analysis : "";
    AEffect& d = fake->descriptor;
    d.magic = kEffectMagic;
    d.dispatcher = dispatch;
    d.setParameter = setParameter;
    d.numPrograms = 1;
    const char* parameters = std::getenv("HUSHMARK_FAKE_PARAMETERS");
    d.numParams = parameters != nullptr ? std::atoi(parameters) : 5;
    d.numInputs = 1;
    d.numOutputs = 2;
    d.uniqueID = vstFourCC('F', 'a', 'k', 'e');
    d.version = 1;
    d.ioRatio = 1.0f;
    d.object = fake.get();
    return &fake.release()->descriptor;
}
