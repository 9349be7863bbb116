// A small VST host for tests, header-only and portable: the same code drives hushmark.dll under
// Wine and hushmark.so on Linux, so that the two builds run exactly the same job.
//
// TestHost creates one effect through the library's entry, answers its callback (version 2400),
// records every call the effect makes, and serves the offline job from memory: one source file
// held as planar float channels, read through audioMasterOfflineRead and written through
// audioMasterOfflineWrite, into a new file or over the source as the effect asks. Reads and
// writes outside the file or beyond the buffers the host handed out are refused (answer 0) and
// noted in `faults`, so a test sees them instead of memory being corrupted.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/vst2_abi.h"

namespace hushmark_test {

inline constexpr VstIntPtr kHostVersion = 2400;

// One call of the effect into the host.
struct HostCall {
    VstInt32 opcode;
    VstInt32 index;
    VstIntPtr value;
    void* ptr;
    float opt;
};

// A whole audio file as planar channels of equal length.
using Channels = std::vector<std::vector<float>>;

// The shape of one offline job.
struct JobSettings {
    double sampleRate = 48000.0;
    VstInt32 inputBlock = 8192;   // sizeInputBuffer of the source task
    VstInt32 outputBlock = 8192;  // sizeOutputBuffer of the output task
};

class TestHost {
public:
    // Creates the effect through entry; `effect` stays null if the entry answers null.
    explicit TestHost(VstPluginMainProc entry) {
        creatingHost() = this;
        effect = entry(&TestHost::callback);
        creatingHost() = nullptr;
        if (effect != nullptr) effect->resvd1 = reinterpret_cast<VstIntPtr>(this);
    }
    ~TestHost() { closeEffect(); }

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // effClose: the effect deletes itself.
    void closeEffect() {
        if (effect != nullptr) effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        effect = nullptr;
    }

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f) {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    void setParameter(VstInt32 index, float value) { effect->setParameter(effect, index, value); }
    float getParameter(VstInt32 index) { return effect->getParameter(effect, index); }

    // The host's records of the effect's calls.
    std::size_t countCalls(VstInt32 opcode, VstIntPtr value) const {
        std::size_t n = 0;
        for (const HostCall& call : calls)
            if (call.opcode == opcode && call.value == value) ++n;
        return n;
    }
    // Requests to repeat the offline notification (the editor's check box sends them).
    std::size_t queryFilesRequests() const { return countCalls(audioMasterOfflineRead, kVstOfflineQueryFiles); }

    // Runs offlineNotify, offlinePrepare and offlineRun on source as the only open file and
    // answers the file the effect wrote (the new file, or the source written over). On failure
    // it answers false and says why in error.
    bool runOfflineJob(const Channels& source, const JobSettings& settings, Channels& result, std::string& error) {
        const VstInt32 channelCount = static_cast<VstInt32>(source.size());
        const VstInt32 length = channelCount > 0 ? static_cast<VstInt32>(source[0].size()) : 0;
        sourceFile = source;
        newFile.assign(source.size(), std::vector<float>(static_cast<std::size_t>(length), 0.0f));
        faults.clear();
        requestedNewFiles = -1;

        VstAudioFile file{};
        file.sampleRate = settings.sampleRate;
        file.numChannels = channelCount;
        file.numFrames = length;
        std::strncpy(file.name, "noisy.wav", sizeof file.name - 1);
        if (dispatch(effOfflineNotify, 1, 1, &file) == 0) {
            error = "offlineNotify answered false";
            return false;
        }
        if (requestedNewFiles != 0 && requestedNewFiles != 1) {
            error = "the effect asked for " + std::to_string(requestedNewFiles) + " new files";
            return false;
        }
        const bool replace = requestedNewFiles == 0;

        std::vector<std::vector<float>> inputBlocks(source.size(),
                                                    std::vector<float>(static_cast<std::size_t>(settings.inputBlock)));
        std::vector<std::vector<float>> outputBlocks(source.size(),
                                                     std::vector<float>(static_cast<std::size_t>(settings.outputBlock)));
        std::vector<float*> inputPointers;
        std::vector<float*> outputPointers;
        for (auto& block : inputBlocks) inputPointers.push_back(block.data());
        for (auto& block : outputBlocks) outputPointers.push_back(block.data());

        tasks.assign(replace ? 1 : 2, VstOfflineTask{});
        VstOfflineTask& sourceTask = tasks[0];
        sourceTask.positionToProcessFrom = 0.0;
        sourceTask.numFramesToProcess = length;
        sourceTask.numFramesInSourceFile = length;
        sourceTask.sourceSampleRate = settings.sampleRate;
        sourceTask.numSourceChannels = channelCount;
        sourceTask.sizeInputBuffer = settings.inputBlock;
        sourceTask.inputBuffer = inputPointers.data();
        VstOfflineTask& outputTask = tasks.back();
        if (!replace) outputTask.flags = kVstOfflineNewFile;
        outputTask.sizeOutputBuffer = settings.outputBlock;
        outputTask.outputBuffer = outputPointers.data();
        const VstInt32 taskCount = static_cast<VstInt32>(tasks.size());

        if (dispatch(effOfflinePrepare, 0, taskCount, tasks.data()) == 0) {
            error = "offlinePrepare answered false";
            return false;
        }
        if (outputTask.numDestinationChannels != channelCount || outputTask.destinationSampleRate != settings.sampleRate) {
            error = "offlinePrepare did not give the output the source's rate and channel count";
            return false;
        }
        const VstIntPtr ran = dispatch(effOfflineRun, 0, taskCount, tasks.data());
        if (!faults.empty()) {
            error = "host fault: " + faults.front();
            return false;
        }
        if (ran == 0) {
            error = "offlineRun answered false";
            return false;
        }
        result = replace ? sourceFile : newFile;
        tasks.clear();
        return true;
    }

    AEffect* effect = nullptr;
    std::vector<HostCall> calls;
    std::vector<std::string> faults;
    VstInt32 requestedNewFiles = -1;  // numNewAudioFiles of the last audioMasterOfflineStart

private:
    // The host being made while the entry runs: its version query comes before the descriptor
    // exists.
    static TestHost*& creatingHost() {
        static TestHost* host = nullptr;
        return host;
    }

    static VstIntPtr VSTCALLBACK callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                          void* ptr, float opt) {
        TestHost* host = effect != nullptr && effect->resvd1 != 0 ? reinterpret_cast<TestHost*>(effect->resvd1)
                                                                 : creatingHost();
        if (opcode == audioMasterVersion) {
            if (host != nullptr) host->calls.push_back({opcode, index, value, ptr, opt});
            return kHostVersion;
        }
        if (host == nullptr) return 0;
        host->calls.push_back({opcode, index, value, ptr, opt});
        return host->answer(opcode, index, value, ptr);
    }

    VstIntPtr answer(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr) {
        switch (opcode) {
            case audioMasterOfflineStart:
                requestedNewFiles = index;
                return 1;
            case audioMasterOfflineRead:
                if (value == kVstOfflineQueryFiles) return 1;  // notifies again when the user next runs
                if (value == kVstOfflineAudio) return serveRead(static_cast<VstOfflineTask*>(ptr));
                return 0;
            case audioMasterOfflineWrite:
                if (value == kVstOfflineAudio) return serveWrite(static_cast<VstOfflineTask*>(ptr));
                return 0;
            default:
                return 0;
        }
    }

    VstIntPtr refuse(const std::string& why) {
        faults.push_back(why);
        return 0;
    }

    VstIntPtr serveRead(VstOfflineTask* task) {
        if (tasks.empty() || task != &tasks[0]) return refuse("read from a task that is not the source");
        const double length = sourceFile.empty() ? 0.0 : static_cast<double>(sourceFile[0].size());
        const double position = task->readPosition;
        const VstInt32 count = task->readCount;
        if (count < 0 || count > task->sizeInputBuffer) return refuse("read count beyond the input buffer");
        if (position < 0.0 || position + count > length || position != static_cast<VstInt32>(position))
            return refuse("read outside the source file at " + std::to_string(position));
        auto** buffers = static_cast<float**>(task->inputBuffer);
        for (std::size_t ch = 0; ch < sourceFile.size(); ++ch)
            std::memcpy(buffers[ch], sourceFile[ch].data() + static_cast<std::size_t>(position),
                        sizeof(float) * static_cast<std::size_t>(count));
        task->readPosition = position + count;
        return 1;
    }

    VstIntPtr serveWrite(VstOfflineTask* task) {
        if (tasks.empty() || task != &tasks.back()) return refuse("write to a task that is not the output");
        Channels& target = tasks.size() == 1 ? sourceFile : newFile;
        const double length = target.empty() ? 0.0 : static_cast<double>(target[0].size());
        const double position = task->writePosition;
        const VstInt32 count = task->writeCount;
        if (count < 0 || count > task->sizeOutputBuffer) return refuse("write count beyond the output buffer");
        if (position < 0.0 || position + count > length || position != static_cast<VstInt32>(position))
            return refuse("write outside the file at " + std::to_string(position));
        auto** buffers = static_cast<float**>(task->outputBuffer);
        for (std::size_t ch = 0; ch < target.size(); ++ch)
            std::memcpy(target[ch].data() + static_cast<std::size_t>(position), buffers[ch],
                        sizeof(float) * static_cast<std::size_t>(count));
        return 1;
    }

    std::vector<VstOfflineTask> tasks;
    Channels sourceFile;
    Channels newFile;
};

// ---- The job that the Linux and Windows builds both run, and how their outputs compare ----

// Stereo at 48 kHz; block sizes that are no powers of two and differ between reading and
// writing, so that frame ends, the 960-sample step back and the last short blocks all fall
// inside blocks.
inline constexpr int kComparisonChannels = 2;
inline constexpr JobSettings kComparisonJob{48000.0, 10000, 7000};

struct Comparison {
    bool sameShape = false;
    double largestDifference = 0.0;
    double peak = 0.0;  // the largest magnitude of the input signal
    std::size_t channel = 0;
    std::size_t sample = 0;
    std::size_t identical = 0;
    std::size_t total = 0;
    bool changedFromInput = false;
};

inline Comparison compareChannels(const Channels& output, const Channels& reference, const Channels& input) {
    Comparison result;
    for (const auto& channel : input)
        for (float x : channel) result.peak = std::max(result.peak, static_cast<double>(std::fabs(x)));
    result.sameShape = output.size() == reference.size();
    for (std::size_t ch = 0; result.sameShape && ch < output.size(); ++ch)
        result.sameShape = output[ch].size() == reference[ch].size();
    if (!result.sameShape) {
        result.largestDifference = HUGE_VAL;
        return result;
    }
    for (std::size_t ch = 0; ch < output.size(); ++ch) {
        for (std::size_t i = 0; i < output[ch].size(); ++i) {
            const double difference = std::fabs(static_cast<double>(output[ch][i]) - reference[ch][i]);
            // A NaN in either output counts as the largest possible difference.
            if (!(difference <= result.largestDifference)) {
                result.largestDifference = std::isnan(difference) ? HUGE_VAL : difference;
                result.channel = ch;
                result.sample = i;
            }
            if (output[ch][i] == reference[ch][i]) ++result.identical;
            ++result.total;
            if (ch < input.size() && i < input[ch].size() && output[ch][i] != input[ch][i])
                result.changedFromInput = true;
        }
    }
    return result;
}

// ---- Raw sample files, shared by the Linux and Windows programs ----

// Planar float samples, channel after channel, in the machine's (little-endian) order.
inline bool writeRaw(const std::string& path, const Channels& channels) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = true;
    for (const auto& channel : channels)
        ok = ok && std::fwrite(channel.data(), sizeof(float), channel.size(), file) == channel.size();
    return std::fclose(file) == 0 && ok;
}

inline bool readRaw(const std::string& path, std::size_t channelCount, Channels& channels) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || channelCount == 0) {
        if (file != nullptr) std::fclose(file);
        return false;
    }
    std::vector<float> all;
    float buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, sizeof(float), 4096, file)) > 0) all.insert(all.end(), buffer, buffer + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    if (!ok || all.size() % channelCount != 0) return false;
    const std::size_t length = all.size() / channelCount;
    channels.assign(channelCount, {});
    for (std::size_t ch = 0; ch < channelCount; ++ch)
        channels[ch].assign(all.begin() + static_cast<std::ptrdiff_t>(ch * length),
                            all.begin() + static_cast<std::ptrdiff_t>((ch + 1) * length));
    return true;
}

}  // namespace hushmark_test
