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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/vst2_abi.h"

namespace {

struct FakeEffect {
    AEffect descriptor{};
    audioMasterCallback host = nullptr;
    std::string mode;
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
    const auto in = [&source](int ch, long i) { return static_cast<float**>(source.inputBuffer)[ch][i]; };
    if (fake.mode == "refuse") {
        std::strcpy(source.outputText, "fake: parameters refused");
        return 0;
    }
    const long width = output.sizeOutputBuffer;
    auto** out = static_cast<float**>(output.outputBuffer);
    const auto writeBlock = [&](long start) {
        const long n = std::min(width, frames - start);
        for (int ch = 0; ch < channels; ++ch) {
            const float gain = fake.mode == "loud" ? 3.3f : 0.5f;
            for (long i = 0; i < n; ++i) out[ch][i] = gain * audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(start + i)];
            if (fake.mode == "nan" && start == 0 && ch == 0) out[0][0] = std::numeric_limits<float>::quiet_NaN();
            output.writePosition = static_cast<double>(start);
            output.writeCount = static_cast<VstInt32>(n);
            fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f);
        }
        if (fake.mode == "twice") fake.host(effect, audioMasterOfflineWrite, 0, kVstOfflineAudio, &output, 0.0f);
    };
    long written = 0;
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
        for (; written + width <= position && written < frames; written += width) writeBlock(written);
        if (!readAgain && position >= frames / 2) {
            // A stretch read again, as the effect does for frames that waited.
            readAgain = true;
            for (long at = 0; at < std::min(position, 3 * block);) {
                source.readPosition = static_cast<double>(at);
                source.readCount = static_cast<VstInt32>(std::min(block, std::min(position, 3 * block) - at));
                if (fake.host(effect, audioMasterOfflineRead, 1, kVstOfflineAudio, &source, 0.0f) == 0) return 0;
                for (int ch = 0; ch < channels; ++ch) {
                    for (long i = 0; i < source.readCount; ++i) {
                        if (in(ch, i) != audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(at + i)]) {
                            std::snprintf(source.outputText, sizeof source.outputText, "fake: a stretch read again differed at %ld ch %d", at + i, ch);
                            return 0;
                        }
                    }
                }
                at += source.readCount;
            }
        }
    }
    if (fake.mode == "interleave") {
        for (; written < frames; written += width) writeBlock(written);
        return 1;
    }
    std::vector<long> starts;
    for (long start = 0; start < frames; start += width) starts.push_back(start);
    if (fake.mode == "out-of-order" && starts.size() >= 2) std::swap(starts[0], starts[1]);
    if (fake.mode == "short" && !starts.empty()) starts.pop_back();
    for (const long start : starts) writeBlock(start);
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
        if (fake->mode == "no-start") return 1;
        return fake->host(effect, audioMasterOfflineStart, fake->mode == "replace" ? 0 : 1, value, ptr, 0.0f);
    case effOfflinePrepare:
        return 1;
    case effOfflineRun:
        return run(*fake, static_cast<VstOfflineTask*>(ptr), value);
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
    d.numPrograms = 1;
    d.numInputs = 1;
    d.numOutputs = 2;
    d.uniqueID = vstFourCC('F', 'a', 'k', 'e');
    d.version = 1;
    d.ioRatio = 1.0f;
    d.object = fake.get();
    return &fake.release()->descriptor;
}
