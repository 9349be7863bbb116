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
//   no-start      takes the notification without calling audioMasterOfflineStart
//   read-beyond   asks to read past the end of the file
//   out-of-order  writes the second block first
//   short         leaves out the last block
//   nan           writes a NaN into the first block
//   refuse        answers the run with failure and a reason in the source task's outputText
//   interleave    writes each block as soon as it has been read (reads and writes interleave),
//                 and before the last blocks reads the first ones again, failing with a reason
//                 if they differ from the first reading
//   twice         the same as half, but each block is written once more after every channel's
//                 write of it
//
// HUSHMARK_FAKE_ANALYSIS makes it answer the vendor call for the analysis of its last run
// (host/vendor_records.h), with a record whose figures are known (unset: it knows no vendor call):
//   alternate       frames of 24000 samples that share 960; every segment (2400 samples, hop 1600)
//                   of the odd-numbered frames is taken as noise, none of the even ones; frame 0
//                   waited for a profile. Output: input * 0.5 as above
//   no-noise-last   the same, but the last channel has no noise at all: every frame waited and was
//                   never cleaned, the channel has no profile, and its output is its input
//   no-noise        every channel like the last one above
//                   (with alternate, a file whose name holds "no-noise" is taken as no-noise)
//   bad-version, bad-offset, bad-owned, huge-size, refuse-fill
//                   alternate, but with a record that does not hold together in one way each
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        const bool noiseFrame = noise && j % 2 == 1;
        flags.insert(flags.end(), static_cast<std::size_t>(f.segmentCount), noiseFrame ? 1 : 0);
        if (noiseFrame) f.state |= ZEL_FRAME_NOISE;
        if (j == 0 || !noise) f.state |= ZEL_FRAME_WAITED;
        if (!noise) f.state |= ZEL_FRAME_UNCLEANED;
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
        const float magnitude = static_cast<float>(40.0 / (1.0 + hz / 200.0) * (1.0 + 3.0 * std::exp(-std::pow((hz - 1000.0) / 150.0, 2))));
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

VstIntPtr run(FakeEffect& fake, VstOfflineTask* tasks, VstIntPtr count) {
    AEffect* effect = &fake.descriptor;
    VstOfflineTask& source = tasks[0];
    VstOfflineTask& output = count >= 2 ? tasks[1] : tasks[0];
    const auto frames = static_cast<long>(source.numFramesInSourceFile);
    const int channels = source.numSourceChannels;
    const long block = source.sizeInputBuffer;
    std::vector<std::vector<float>> audio(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    const auto in = [&source](int ch, long i) { return static_cast<float**>(source.inputBuffer)[ch][i]; };
    if (fake.mode == "refuse") {
        std::strcpy(source.outputText, "fake: parameters refused");
        return 0;
    }
    const long width = output.sizeOutputBuffer;
    auto** out = static_cast<float**>(output.outputBuffer);
    std::vector<std::vector<float>> written(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    const auto writeBlock = [&](long start) {
        const long n = std::min(width, frames - start);
        for (int ch = 0; ch < channels; ++ch) {
            const bool cleaned = fake.analysis.empty() || channelHasNoise(fake, ch, channels);
            const float gain = !cleaned ? 1.0f : fake.mode == "loud" ? 3.3f : 0.5f;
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
        if (fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f) == 0) return 0;
        for (int ch = 0; ch < channels; ++ch) {
            for (long i = 0; i < source.readCount; ++i) audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(position + i)] = in(ch, i);
        }
        const long next = static_cast<long>(source.readPosition);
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
        if (fake->mode == "no-start") return 1;
        return fake->host(effect, audioMasterOfflineStart, fake->mode == "replace" ? 0 : 1, value, ptr, 0.0f);
    case effOfflinePrepare:
        return 1;
    case effOfflineRun:
        return run(*fake, static_cast<VstOfflineTask*>(ptr), value);
    case effVendorSpecific:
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
    d.numPrograms = 1;
    d.numInputs = 1;
    d.numOutputs = 2;
    d.uniqueID = vstFourCC('F', 'a', 'k', 'e');
    d.version = 1;
    d.ioRatio = 1.0f;
    d.object = fake.get();
    return &fake.release()->descriptor;
}
