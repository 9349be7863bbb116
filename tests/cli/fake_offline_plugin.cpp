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
//   analyse       the same as half, and it answers the vendor calls of an analysing pass: run options,
//                 and a record per channel with one frame per 8192 samples of four segments each:
//                 when margins were asked for, k - 2 + frame / 4 for the segment k of a frame
//                 (-infinity for channels after the first when HUSHMARK_FAKE_SILENT_RIGHT is set);
//                 segments of 2048 samples without overlap, each frame owning its own samples;
//                 during an analyse-only run it reads the whole source and writes nothing
//   analyse-writes  as analyse, but writes during the analyse-only run too
//   bad-analysis  as analyse, but its record's margin offset points beyond the record
#include <algorithm>
#include <cmath>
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
    std::uint32_t runFlags = 0;  // from the last ZEL_VENDOR_RUN_OPTIONS
    long lastFrames = -1;        // samples per channel of the last completed run
    int lastChannels = 0;
    float threshold = 5.0f;
};

FakeEffect* fakeOf(AEffect* effect) { return static_cast<FakeEffect*>(effect->object); }

VstIntPtr run(FakeEffect& fake, VstOfflineTask* tasks, VstIntPtr count) {
    AEffect* effect = &fake.descriptor;
    VstOfflineTask& source = tasks[0];
    VstOfflineTask& output = count >= 2 ? tasks[1] : tasks[0];
    const auto frames = static_cast<long>(source.numFramesInSourceFile);
    const int channels = source.numSourceChannels;
    const long block = source.sizeInputBuffer;
    std::vector<std::vector<float>> audio(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    if (fake.mode == "refuse") {
        std::strcpy(source.outputText, "fake: parameters refused");
        return 0;
    }
    long position = 0;
    while (position < frames) {
        source.readPosition = static_cast<double>(position);
        source.readCount = static_cast<VstInt32>(std::min(block, frames - position));
        if (fake.mode == "read-beyond") source.readCount = static_cast<VstInt32>(std::min(block, frames + 10 - position));
        source.progress = static_cast<double>(position) / static_cast<double>(frames);
        if (fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f) == 0) return 0;
        auto** in = static_cast<float**>(source.inputBuffer);
        for (int ch = 0; ch < channels; ++ch) {
            for (long i = 0; i < source.readCount; ++i) audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(position + i)] = in[ch][i];
        }
        const long next = static_cast<long>(source.readPosition);
        position = next < frames ? std::max(position + 1, next - 100) : next;  // step back, as frames do
    }
    fake.lastFrames = frames;
    fake.lastChannels = channels;
    const bool analyseOnly = (fake.runFlags & ZEL_RUN_ANALYSE_ONLY) != 0;
    if (analyseOnly && fake.mode != "analyse-writes") return 1;
    const long width = output.sizeOutputBuffer;
    std::vector<long> starts;
    for (long start = 0; start < frames; start += width) starts.push_back(start);
    if (fake.mode == "out-of-order" && starts.size() >= 2) std::swap(starts[0], starts[1]);
    if (fake.mode == "short" && !starts.empty()) starts.pop_back();
    auto** out = static_cast<float**>(output.outputBuffer);
    for (const long start : starts) {
        const long n = std::min(width, frames - start);
        for (int ch = 0; ch < channels; ++ch) {
            const float gain = fake.mode == "loud" ? 3.3f : 0.5f;
            for (long i = 0; i < n; ++i) out[ch][i] = gain * audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(start + i)];
            if (fake.mode == "nan" && start == 0 && ch == 0) out[0][0] = std::numeric_limits<float>::quiet_NaN();
            output.writePosition = static_cast<double>(start);
            output.writeCount = static_cast<VstInt32>(n);
            fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f);
        }
    }
    return 1;
}

// The analysis record of one channel, laid out as the header, the frames and the margins.
VstIntPtr analysis(FakeEffect& fake, VstIntPtr channel, void* ptr) {
    if (ptr == nullptr || fake.lastFrames < 0 || channel < 0 || channel >= fake.lastChannels) return 0;
    auto* header = static_cast<ZelAnalysisHeader*>(ptr);
    const std::uint64_t given = header->size;
    if (given < sizeof(ZelAnalysisHeader)) return 0;
    const std::int32_t frames = static_cast<std::int32_t>((fake.lastFrames + 8191) / 8192);
    const std::uint64_t segments = 4u * static_cast<std::uint64_t>(frames);
    const std::uint64_t framesOffset = sizeof(ZelAnalysisHeader);
    const std::uint64_t marginsOffset = framesOffset + frames * sizeof(ZelFrameEntry);
    const std::uint64_t required = marginsOffset + segments * sizeof(float);
    ZelAnalysisHeader h{};
    h.size = given;
    h.requiredSize = required;
    h.version = ZEL_ANALYSIS_VERSION;
    h.runState = ZEL_RUN_COMPLETED;
    h.channel = static_cast<std::int32_t>(channel);
    h.channelCount = fake.lastChannels;
    h.length = fake.lastFrames;
    h.threshold = fake.threshold;
    h.frameCount = frames;
    h.segmentLength = 2048;
    h.segmentOverlap = 0;
    h.segmentTotal = segments;
    h.framesOffset = framesOffset;
    const bool margins = (fake.runFlags & ZEL_RUN_KEEP_MARGINS) != 0;
    h.marginsOffset = fake.mode == "bad-analysis" ? required + 64 : margins ? marginsOffset : 0;
    std::memcpy(ptr, &h, sizeof h);
    if (given < required) return 0;
    auto* bytes = static_cast<unsigned char*>(ptr);
    const bool silent = channel > 0 && std::getenv("HUSHMARK_FAKE_SILENT_RIGHT") != nullptr;
    for (std::int32_t j = 0; j < frames; ++j) {
        ZelFrameEntry entry{};
        entry.firstSample = 8192 * static_cast<std::int64_t>(j);
        entry.length = 8192;
        entry.segmentCount = 4;
        entry.firstSegment = 4u * static_cast<std::uint64_t>(j);
        entry.ownedStart = entry.firstSample;
        entry.ownedLength = 8192;
        std::memcpy(bytes + framesOffset + j * sizeof entry, &entry, sizeof entry);
        for (int k = 0; k < 4 && margins; ++k) {
            const float margin = silent ? -std::numeric_limits<float>::infinity()
                                        : static_cast<float>(k - 2) + static_cast<float>(j) / 4.0f;
            std::memcpy(bytes + marginsOffset + (4u * j + k) * sizeof(float), &margin, sizeof margin);
        }
    }
    return 1;
}

VstIntPtr vendor(FakeEffect& fake, VstInt32 tag, VstIntPtr value, void* ptr) {
    if (fake.mode != "analyse" && fake.mode != "analyse-writes" && fake.mode != "bad-analysis") return 0;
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
    if (index == 0) fakeOf(effect)->threshold = value;
}

VstIntPtr VSTCALLBACK dispatch(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float) {
    FakeEffect* fake = fakeOf(effect);
    switch (opcode) {
    case effClose:
        std::unique_ptr<FakeEffect>{fake};
        return 1;
    case effOfflineNotify:
        if (index == 0) return 1;
        if (fake->mode == "no-start") return 1;
        return fake->host(effect, audioMasterOfflineStart, fake->mode == "replace" ? 0 : 1, value, ptr, 0.0f);
    case effOfflinePrepare:
        return 1;
    case effOfflineRun:
        return run(*fake, static_cast<VstOfflineTask*>(ptr), value);
    case effVendorSpecific:
        return vendor(*fake, index, value, ptr);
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
    AEffect& d = fake->descriptor;
    d.magic = kEffectMagic;
    d.dispatcher = dispatch;
    d.setParameter = setParameter;
    d.numPrograms = 1;
    d.numInputs = 1;
    d.numOutputs = 2;
    d.uniqueID = vstFourCC('F', 'a', 'k', 'e');
    d.version = 1;
    d.ioRatio = 1.0f;
    d.object = fake.get();
    return &fake.release()->descriptor;
}
