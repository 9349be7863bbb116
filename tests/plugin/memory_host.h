// MemoryHost: an in-memory offline host for driving an effect through its entry point and
// dispatcher, as an audio editor would, without any audio file.
//
// The host holds a source "file" (its channels in memory, or a generator that makes the samples
// on demand), answers audioMasterVersion, audioMasterOfflineStart, audioMasterOfflineRead and
// audioMasterOfflineWrite, and records every read and write call (position, count and, on
// request, the samples), the progress value at every read, and the output task's writePosition
// at every read. It writes the output "file" in memory (or hands it to a sink): in new-file mode
// a new file, in replace mode the source itself.
//
// Faults on demand: a read that answers false, a read that answers true without advancing the
// read position, one that advances it by a wrong amount, one that changes readCount, a read
// that withdraws the input buffer; a write that answers false; an offlineStart that answers
// false. A runaway guard answers false once an effect has made more reads than any job could
// need.
//
// Self-contained and header-only: it needs only the ABI declarations of host/vst2_abi.h and the
// standard library (plus dlopen or LoadLibrary for PluginLibrary), and no test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host/vendor_records.h"
#include "host/vst2_abi.h"

namespace hushmark::testing {

// The loaded plug-in library and its entry point ("VSTPluginMain", else "main").
class PluginLibrary {
public:
    explicit PluginLibrary(const char* path) {
#if defined(_WIN32)
        handle_ = LoadLibraryA(path);
        if (handle_ != nullptr) {
            // Through void*: FARPROC's own type says nothing about the function's real one.
            entry_ = reinterpret_cast<VstPluginMainProc>(reinterpret_cast<void*>(GetProcAddress(handle_, "VSTPluginMain")));
            if (entry_ == nullptr) {
                entry_ = reinterpret_cast<VstPluginMainProc>(reinterpret_cast<void*>(GetProcAddress(handle_, "main")));
            }
        }
#else
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) {
            entry_ = reinterpret_cast<VstPluginMainProc>(dlsym(handle_, "VSTPluginMain"));
            if (entry_ == nullptr) entry_ = reinterpret_cast<VstPluginMainProc>(dlsym(handle_, "main"));
        }
#endif
    }
    ~PluginLibrary() {
#if defined(_WIN32)
        if (handle_ != nullptr) FreeLibrary(handle_);
#else
        if (handle_ != nullptr) dlclose(handle_);
#endif
    }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    VstPluginMainProc entry() const { return entry_; }

private:
#if defined(_WIN32)
    HMODULE handle_ = nullptr;
#else
    void* handle_ = nullptr;
#endif
    VstPluginMainProc entry_ = nullptr;
};

enum class ReadFault {
    none,
    answerFalse,      // answers false, delivers nothing
    noAdvance,        // delivers the block, answers true, leaves readPosition where it was
    wrongAdvance,     // delivers the block, answers true, advances readPosition by readCount + 1
    changeCount,      // delivers readCount - 1 samples, sets readCount to that, answers true
    withdrawBuffer,   // sets inputBuffer to null, answers true
};

struct ReadCall {
    double position = 0.0;         // readPosition on entry
    std::int32_t count = 0;        // readCount on entry
    double progress = 0.0;         // the source task's progress on entry
    double outputWritePosition = 0.0;  // the output task's writePosition on entry
    bool answer = false;
};

struct WriteCall {
    double position = 0.0;   // writePosition
    std::int32_t count = 0;  // writeCount
    bool answer = false;
    std::vector<std::vector<float>> samples;  // per channel, when the host records samples
};

struct OfflineStartCall {
    std::int32_t numAudioFiles = 0;
    std::int32_t numNewAudioFiles = 0;
    std::int32_t firstFileFlags = 0;
};

class MemoryHost {
public:
    // Fills one block: channel, first sample position in the file, destination.
    using Generator = std::function<void(std::int32_t, std::int64_t, std::span<float>)>;
    // Receives one written block of one channel: channel, file position, samples.
    using Sink = std::function<void(std::int32_t, std::int64_t, std::span<const float>)>;

    // A source held in memory: one vector per channel, all of the same length.
    MemoryHost(std::vector<std::vector<float>> channels, double sampleRate)
        : source_(std::move(channels)),
          channelCount_(static_cast<std::int32_t>(source_.size())),
          length_(source_.empty() ? 0 : static_cast<std::int64_t>(source_.front().size())),
          sampleRate_(sampleRate) {}

    // A generated source of the given shape: nothing of it is stored.
    MemoryHost(std::int32_t channelCount, std::int64_t length, double sampleRate, Generator generator)
        : generator_(std::move(generator)), channelCount_(channelCount), length_(length), sampleRate_(sampleRate) {}

    MemoryHost(const MemoryHost&) = delete;
    MemoryHost& operator=(const MemoryHost&) = delete;

    // ---- job shape, set before prepare() --------------------------------------------------
    std::int32_t readBlock = 8192;   // sizeInputBuffer
    std::int32_t writeBlock = 8192;  // sizeOutputBuffer
    bool replaceMode = false;        // one task, written over the source; else a second task
    double selectionStart = 0.0;     // positionToProcessFrom
    double selectionLength = -1.0;   // numFramesToProcess; negative: the whole file
    bool recordWriteSamples = true;  // keep a copy of every written block in writes
    bool keepOutput = true;          // write into output(); off for a sink-only host
    Sink sink;                       // also receives every written block, if set
    // Called at the start of every read with the read's index, before the host answers: lets a
    // test act as a host whose user changes something while the job runs.
    std::function<void(std::int32_t)> beforeRead;

    // ---- faults -----------------------------------------------------------------------------
    ReadFault readFault = ReadFault::none;
    std::int32_t readFaultAt = -1;   // the read call (0-based) from which readFault applies
    bool writeAnswer = true;
    std::int32_t refuseWritesFrom = -1;  // the write call (0-based) from which writes answer false
    bool offlineStartAnswer = true;
    std::int64_t maxReads = std::numeric_limits<std::int64_t>::max();  // runaway guard

    // ---- records ----------------------------------------------------------------------------
    std::vector<ReadCall> reads;
    std::vector<WriteCall> writes;
    std::vector<OfflineStartCall> offlineStarts;
    std::int32_t protocolErrors = 0;  // reads or writes outside the file or the buffers
    std::vector<VstOfflineTask> tasks;
    VstAudioFile file{};

    // ---- the effect -------------------------------------------------------------------------
    static VstIntPtr VSTCALLBACK callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                          void* ptr, float /*opt*/) {
        if (opcode == audioMasterVersion) return 2400;
        MemoryHost* host = effect != nullptr ? reinterpret_cast<MemoryHost*>(effect->resvd1) : nullptr;
        if (host == nullptr) return 0;
        const HostBusy busy;
        VstIntPtr answer = 0;
        switch (opcode) {
            case audioMasterOfflineStart:
                answer = host->onOfflineStart(static_cast<VstAudioFile*>(ptr), static_cast<std::int32_t>(value), index);
                break;
            case audioMasterOfflineRead:
                answer = host->onRead(static_cast<VstOfflineTask*>(ptr), static_cast<std::int32_t>(value), index);
                break;
            case audioMasterOfflineWrite:
                answer = host->onWrite(static_cast<VstOfflineTask*>(ptr), static_cast<std::int32_t>(value));
                break;
            default:
                break;
        }
        return answer;
    }

    // Nonzero while the host's own code runs on this thread (its callback, its preparation of a
    // run): lets an allocation-failure test spare the host's own allocations.
    static int& callDepth() {
        thread_local int depth = 0;
        return depth;
    }
    struct HostBusy {
        HostBusy() { ++callDepth(); }
        ~HostBusy() { --callDepth(); }
        HostBusy(const HostBusy&) = delete;
        HostBusy& operator=(const HostBusy&) = delete;
    };

    // Creates an effect through the entry point and ties it to this host; null if the entry
    // gives none.
    AEffect* create(VstPluginMainProc entry) {
        effect_ = entry != nullptr ? entry(&MemoryHost::callback) : nullptr;
        attach(effect_);
        return effect_;
    }
    // Ties an effect created elsewhere to this host (the host keeps its pointer in resvd1).
    // With HUSHMARK_TEST_THREADS set, the effect's runs use that many threads.
    void attach(AEffect* effect) {
        effect_ = effect;
        if (effect_ != nullptr) effect_->resvd1 = reinterpret_cast<VstIntPtr>(this);
        if (effect_ != nullptr && testThreads() > 0) setRunOptions(0, testThreads());
    }
    // The thread count the tests' runs go with where a test names none: HUSHMARK_TEST_THREADS
    // (a second pass of the tests runs the single-threaded path with 1), else 0, the effect's
    // own choice.
    static std::int32_t testThreads() {
        const char* value = std::getenv("HUSHMARK_TEST_THREADS");
        return value != nullptr ? static_cast<std::int32_t>(std::atoi(value)) : 0;
    }
    // ZEL_VENDOR_RUN_OPTIONS; true when the effect took them.
    bool setRunOptions(std::uint32_t flags, std::int32_t threads) {
        ZelRunOptions options{sizeof(ZelRunOptions), ZEL_RUN_OPTIONS_VERSION, threads, flags, 0};
        return dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options) == 1;
    }
    AEffect* effect() const { return effect_; }

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f) {
        return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
    }
    void setParameter(VstInt32 index, float value) { effect_->setParameter(effect_, index, value); }
    float getParameter(VstInt32 index) { return effect_->getParameter(effect_, index); }
    void close() {
        if (effect_ != nullptr) dispatch(effClose);
        effect_ = nullptr;
    }

    // The host's side of a job: notify, then the task records, then prepare.
    bool notify() {
        file = VstAudioFile{};
        file.sampleRate = sampleRate_;
        file.numChannels = channelCount_;
        file.numFrames = static_cast<double>(length_);
        return dispatch(effOfflineNotify, 1, 1, &file) != 0;
    }
    // Builds the task records as a host does before offlinePrepare (buffers included).
    void makeTasks() {
        const std::size_t count = replaceMode ? 1 : 2;
        tasks.assign(count, VstOfflineTask{});
        inputArrays_.assign(static_cast<std::size_t>(channelCount_), std::vector<float>(bufferSize(readBlock)));
        outputArrays_.assign(static_cast<std::size_t>(channelCount_), std::vector<float>(bufferSize(writeBlock)));
        inputPointers_.clear();
        outputPointers_.clear();
        for (auto& a : inputArrays_) inputPointers_.push_back(a.data());
        for (auto& a : outputArrays_) outputPointers_.push_back(a.data());
        VstOfflineTask& s = tasks[0];
        s.numFramesInSourceFile = static_cast<double>(length_);
        s.sourceSampleRate = sampleRate_;
        s.numSourceChannels = channelCount_;
        s.positionToProcessFrom = selectionStart;
        s.numFramesToProcess = selectionLength < 0.0 ? static_cast<double>(length_) : selectionLength;
        s.sizeInputBuffer = readBlock;
        s.inputBuffer = inputPointers_.data();
        VstOfflineTask& d = replaceMode ? tasks[0] : tasks[1];
        d.sizeOutputBuffer = writeBlock;
        d.outputBuffer = outputPointers_.data();
        if (!replaceMode) d.flags = kVstOfflineNewFile;
    }
    bool prepare() { return dispatch(effOfflinePrepare, 0, static_cast<VstIntPtr>(tasks.size()), tasks.data()) != 0; }
    bool run() {
        if (keepOutput) {
            const HostBusy busy;
            output_ = replaceMode ? materialisedSource() : std::vector<std::vector<float>>(
                                                               static_cast<std::size_t>(channelCount_));
            written_.assign(static_cast<std::size_t>(channelCount_), {});
        }
        return dispatch(effOfflineRun, 0, static_cast<VstIntPtr>(tasks.size()), tasks.data()) != 0;
    }
    // notify, makeTasks, prepare and run, in order; the answer of run.
    bool runJob() {
        notify();
        makeTasks();
        prepare();
        return run();
    }

    VstOfflineTask& sourceTask() { return tasks[0]; }
    VstOfflineTask& outputTask() { return tasks[replaceMode || tasks.size() < 2 ? 0 : 1]; }
    // Output file: per channel, as far as it was written (in replace mode, the source with the
    // written blocks in place).
    const std::vector<std::vector<float>>& output() const { return output_; }
    // Per channel, how often each output position was written.
    const std::vector<std::vector<std::int32_t>>& writtenCounts() const { return written_; }
    std::int64_t length() const { return length_; }
    std::int32_t channelCount() const { return channelCount_; }
    // The source samples of a channel (generated ones are made on the spot).
    std::vector<float> sourceChannel(std::int32_t channel) const {
        std::vector<float> samples(static_cast<std::size_t>(length_));
        fill(channel, 0, samples);
        return samples;
    }

private:
    static std::size_t bufferSize(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

    std::vector<std::vector<float>> materialisedSource() const {
        std::vector<std::vector<float>> all;
        for (std::int32_t ch = 0; ch < channelCount_; ++ch) all.push_back(sourceChannel(ch));
        return all;
    }

    void fill(std::int32_t channel, std::int64_t position, std::span<float> out) const {
        if (generator_) {
            generator_(channel, position, out);
        } else {
            const auto& samples = source_[static_cast<std::size_t>(channel)];
            std::copy_n(samples.begin() + position, out.size(), out.begin());
        }
    }

    VstIntPtr onOfflineStart(VstAudioFile* files, std::int32_t numFiles, std::int32_t numNew) {
        offlineStarts.push_back({numFiles, numNew, files != nullptr ? files[0].flags : 0});
        return offlineStartAnswer ? 1 : 0;
    }

    VstIntPtr onRead(VstOfflineTask* task, std::int32_t option, std::int32_t readSource) {
        const auto call = static_cast<std::int32_t>(reads.size());
        ReadCall record;
        if (task != nullptr) {
            record.position = task->readPosition;
            record.count = task->readCount;
            record.progress = task->progress;
        }
        if (!tasks.empty()) record.outputWritePosition = outputTask().writePosition;
        reads.push_back(record);
        if (beforeRead) beforeRead(call);
        const bool faulty = readFault != ReadFault::none && readFaultAt >= 0 && call >= readFaultAt;
        if (task != &tasks[0] || option != kVstOfflineAudio || readSource != 1 ||
            static_cast<std::int64_t>(reads.size()) > maxReads) {
            ++protocolErrors;
            return 0;
        }
        if (faulty && readFault == ReadFault::answerFalse) return 0;
        const double position = task->readPosition;
        std::int32_t count = task->readCount;
        if (count < 0 || count > task->sizeInputBuffer || position < 0.0 ||
            position + count > task->numFramesInSourceFile || position != static_cast<double>(
                                                                             static_cast<std::int64_t>(position))) {
            ++protocolErrors;
            return 0;
        }
        if (faulty && readFault == ReadFault::withdrawBuffer) {
            task->inputBuffer = nullptr;
            reads.back().answer = true;
            return 1;
        }
        if (faulty && readFault == ReadFault::changeCount) count = std::max(count - 1, 0);
        auto** arrays = static_cast<float**>(task->inputBuffer);
        for (std::int32_t ch = 0; ch < channelCount_; ++ch) {
            fill(ch, static_cast<std::int64_t>(position), std::span<float>(arrays[ch], static_cast<std::size_t>(count)));
        }
        task->readCount = count;
        if (!(faulty && readFault == ReadFault::noAdvance)) {
            task->readPosition = position + count + (faulty && readFault == ReadFault::wrongAdvance ? 1 : 0);
        }
        reads.back().answer = true;
        return 1;
    }

    VstIntPtr onWrite(VstOfflineTask* task, std::int32_t option) {
        WriteCall record;
        if (task == nullptr || tasks.empty() || task != &outputTask() || option != kVstOfflineAudio) {
            ++protocolErrors;
            writes.push_back(record);
            return 0;
        }
        record.position = task->writePosition;
        record.count = task->writeCount;
        const bool answer =
            writeAnswer && !(refuseWritesFrom >= 0 && static_cast<std::int32_t>(writes.size()) >= refuseWritesFrom);
        record.answer = answer;
        const double position = task->writePosition;
        const std::int32_t count = task->writeCount;
        if (count < 0 || count > task->sizeOutputBuffer || position < 0.0 ||
            position != static_cast<double>(static_cast<std::int64_t>(position))) {
            ++protocolErrors;
            record.answer = false;
            writes.push_back(std::move(record));
            return 0;
        }
        auto** arrays = static_cast<float**>(task->outputBuffer);
        const auto start = static_cast<std::int64_t>(position);
        for (std::int32_t ch = 0; ch < channelCount_; ++ch) {
            const std::span<const float> block(arrays[ch], static_cast<std::size_t>(count));
            if (recordWriteSamples) record.samples.emplace_back(block.begin(), block.end());
            if (keepOutput) {
                auto& out = output_[static_cast<std::size_t>(ch)];
                auto& seen = written_[static_cast<std::size_t>(ch)];
                const auto end = static_cast<std::size_t>(start + count);
                if (out.size() < end) out.resize(end, 0.0f);
                if (seen.size() < end) seen.resize(end, 0);
                std::copy(block.begin(), block.end(), out.begin() + start);
                for (std::int64_t q = start; q < start + count; ++q) ++seen[static_cast<std::size_t>(q)];
            }
            if (sink) sink(ch, start, block);
        }
        writes.push_back(std::move(record));
        return answer ? 1 : 0;
    }

    std::vector<std::vector<float>> source_;
    Generator generator_;
    std::int32_t channelCount_ = 0;
    std::int64_t length_ = 0;
    double sampleRate_ = 48000.0;
    AEffect* effect_ = nullptr;
    std::vector<std::vector<float>> inputArrays_;
    std::vector<std::vector<float>> outputArrays_;
    std::vector<float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::vector<std::vector<float>> output_;
    std::vector<std::vector<std::int32_t>> written_;
};

}  // namespace hushmark::testing
