// Fuzz target: the whole offline job (effOpen, the five parameters, effOfflineNotify,
// effOfflinePrepare, effOfflineRun, effClose) on an effect created through the exported entry,
// against an in-memory host whose every choice comes from the input.
//
// Fuzzed: the file (length, channel count, sample rate, samples of several kinds, now and then
// with a few NaNs or infinities), the task
// records (selection start and length, the length reported for the file, read and write block
// sizes, one, two or three tasks, missing buffer arrays or channel arrays), the parameters
// (anything from sane values to NaN, infinities, negatives and huge numbers, set before the
// notification and possibly changed again before the run), and the host's behaviour on reads
// (failing at any read, answering true without advancing the read position, delivering fewer
// samples) and writes (answering false).
//
// The host keeps its side of the contract: every buffer array holds exactly sizeInputBuffer or
// sizeOutputBuffer floats (on the heap, so AddressSanitizer sees one float past them), one per
// channel it reports. It checks the plug-in's side: reads and writes of the audio option on the
// right task, within the file and the buffers, at whole positions; no write to the source in
// new-file mode; blocks in file order, none after a refused one and no read of samples already
// written over (the run writes while it reads); every written sample finite (when
// the source was); a run that answers true has written its whole output range; the texts it
// writes into the task records stay terminated within their fields. A crash, hang, leak or broken check aborts.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/vendor_records.h"
#include "host/vst2_abi.h"
#include "plugin/parameters.h"

namespace {

VstPluginMainProc entry = nullptr;

[[noreturn]] void fail(const char* what, double a = 0.0, double b = 0.0) {
    std::fprintf(stderr, "offline run check failed: %s (%g, %g)\n", what, a, b);
    std::abort();
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state;
}

// One float parameter value: plain sane numbers most of the time, anything else otherwise.
float pickParameter(FuzzedDataProvider& data, float low, float high, float fallback) {
    static constexpr float kSpecial[] = {0.0f,  -0.0f, 0.5f,  0.7f,  1.0f,   1.9f,    2.0f,    -1.0f,   -960.0f,
                                         2.5f,  3.0f,  960.0f, 961.0f, 4800.0f, 65536.0f, 65537.0f, 2.2e9f, 4.3e9f,
                                         1e30f, -1e30f, 3.4e38f, kInf, -kInf, kNaN, std::numeric_limits<float>::denorm_min()};
    switch (data.ConsumeIntegralInRange(0, 5)) {
        case 0: return fallback;
        case 1:
        case 2: return std::trunc(data.ConsumeFloatingPointInRange<float>(low, high));
        case 3: return data.ConsumeFloatingPointInRange<float>(low, high);
        case 4: return kSpecial[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
        default: {
            float value;
            const std::uint32_t bits = data.ConsumeIntegral<std::uint32_t>();
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
}

double pickDouble(FuzzedDataProvider& data, double sane) {
    static constexpr double kSpecial[] = {0.0, -1.0, 0.5, 1.0, 1e300, -1e300, 3e9, -3e9,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN()};
    switch (data.ConsumeIntegralInRange(0, 7)) {
        case 0: return kSpecial[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
        case 1: return sane + data.ConsumeIntegralInRange(-3, 3);
        default: return sane;
    }
}

enum class ReadBehaviour { normal, fail, stall, shortBlock, lowerCount };

struct Job {
    // The file.
    std::int32_t channels = 1;     // reported and provided
    std::int64_t length = 0;       // samples per channel actually held
    double sampleRate = 48000.0;
    std::vector<std::vector<float>> source;
    bool nonFiniteSource = false;  // a damaged float file: NaNs or infinities among the samples
    // Task records.
    double reportedLength = 0.0;   // numFramesInSourceFile, a few samples off now and then
    std::int64_t limit = 0;        // the larger of the two lengths: no read or write goes beyond it
    double selectionStart = 0.0;   // positionToProcessFrom
    double selectionLength = 0.0;  // numFramesToProcess
    std::int32_t readBlock = 4096;
    std::int32_t writeBlock = 4096;
    std::int32_t taskCount = 2;
    bool nullInputArray = false, nullOutputArray = false, nullInputChannel = false, nullOutputChannel = false;
    // Host behaviour.
    ReadBehaviour readBehaviour = ReadBehaviour::normal;
    std::int32_t readFaultAt = 0;
    bool writeAnswer = true;
    bool startAnswer = true;
};

// The host's state during one job; the effect reaches it through resvd1.
struct Host {
    Job job;
    std::vector<VstOfflineTask> tasks;
    std::vector<std::unique_ptr<float[]>> inputArrays, outputArrays;
    std::vector<float*> inputPointers, outputPointers;
    // Output files: [0] the source (replace mode), [1] the new file; with a written mark per sample.
    std::vector<std::vector<float>> files[2];
    std::vector<std::vector<std::uint8_t>> marks[2];
    std::int64_t writes[2] = {0, 0};
    double lastPosition[2] = {0.0, 0.0};  // of the last write
    double writtenEnd[2] = {0.0, 0.0};    // the end of the furthest write
    bool refused = false;                 // a write was answered false
    std::int64_t reads = 0;
};

double fractionOf(double value) { return std::isfinite(value) ? value - std::floor(value) : 0.0; }

VstIntPtr onRead(Host& host, VstOfflineTask* task, VstIntPtr option, VstInt32 readSource) {
    if (task != &host.tasks[0] || option != kVstOfflineAudio || readSource != 1) {
        fail("a read of something other than the source's audio", static_cast<double>(option), readSource);
    }
    const std::int64_t call = host.reads++;
    if (host.reads > 4 * 1000 * 1000) fail("the run reads without end", static_cast<double>(host.reads));
    const Job& job = host.job;
    const bool faulty = call >= job.readFaultAt;
    if (faulty && job.readBehaviour == ReadBehaviour::fail) return 0;
    const double position = task->readPosition;
    const std::int32_t count = task->readCount;
    if (task->inputBuffer == nullptr) fail("a read into a missing buffer array");
    if (count < 0 || count > task->sizeInputBuffer) fail("readCount outside the input buffer", count, task->sizeInputBuffer);
    // Positions are whole samples, or keep the fraction of a fractional selection start the host
    // itself handed over (a host's own garbage, which it gets back; sound hosts truncate it).
    const double whole = position - fractionOf(job.selectionStart);
    if (!(position >= 0.0) || (whole != std::floor(whole) && position != std::floor(position)) ||
        position + count > static_cast<double>(job.limit)) {
        fail("a read outside the file", position, count);
    }
    // A host that reported more samples than it holds cannot deliver the missing ones.
    if (position + count > static_cast<double>(job.length)) return 0;
    // Written output over the source must never be read back as input.
    if (host.writes[0] > 0 && !host.marks[0].empty()) {
        const auto& marks = host.marks[0].front();
        for (std::int32_t i = 0; i < count; ++i) {
            const auto q = static_cast<std::size_t>(position) + static_cast<std::size_t>(i);
            if (q < marks.size() && marks[q] != 0) fail("a read of samples already written over", position + i);
        }
    }
    std::int32_t delivered = count;
    if (faulty && job.readBehaviour == ReadBehaviour::lowerCount) delivered = count / 2;
    auto** arrays = static_cast<float**>(task->inputBuffer);
    for (std::int32_t ch = 0; ch < job.channels; ++ch) {
        if (arrays[ch] == nullptr) fail("a read into a missing channel array", ch);
        const auto start = static_cast<std::size_t>(position);
        std::copy_n(job.source[static_cast<std::size_t>(ch)].begin() + static_cast<std::ptrdiff_t>(start), delivered,
                    arrays[ch]);
    }
    if (faulty && job.readBehaviour == ReadBehaviour::lowerCount) task->readCount = delivered;
    if (!(faulty && job.readBehaviour == ReadBehaviour::stall)) {
        const std::int32_t advance = faulty && job.readBehaviour == ReadBehaviour::shortBlock ? delivered / 2 : delivered;
        task->readPosition = position + advance;
    }
    return 1;
}

VstIntPtr onWrite(Host& host, VstOfflineTask* task, VstIntPtr option) {
    const int file = task == &host.tasks[0] ? 0 : (host.tasks.size() > 1 && task == &host.tasks[1] ? 1 : -1);
    if (file < 0 || option != kVstOfflineAudio) fail("a write to something other than a task's audio");
    const double position = task->writePosition;
    const std::int32_t count = task->writeCount;
    if (task->outputBuffer == nullptr) fail("a write from a missing buffer array");
    if (count < 0 || count > task->sizeOutputBuffer) fail("writeCount outside the output buffer", count, task->sizeOutputBuffer);
    const std::int64_t limit = host.job.limit;  // no output is longer than its source
    const double whole = position - (file == 0 ? fractionOf(host.job.selectionStart) : 0.0);
    if (!(position >= 0.0) || (whole != std::floor(whole) && position != std::floor(position)) ||
        position + count > static_cast<double>(limit)) {
        fail("a write outside the file", position, count);
    }
    // Blocks follow one another in file order; a block may come again (once per channel).
    if (host.writes[file] > 0 && position != host.lastPosition[file] && position != host.writtenEnd[file]) {
        fail("a write out of order", position, host.writtenEnd[file]);
    }
    if (host.refused) fail("a write after a refused one", position);
    host.lastPosition[file] = position;
    host.writtenEnd[file] = std::max(host.writtenEnd[file], position + count);
    auto** arrays = static_cast<float**>(task->outputBuffer);
    for (std::int32_t ch = 0; ch < host.job.channels; ++ch) {
        if (arrays[ch] == nullptr) fail("a write from a missing channel array", ch);
        for (std::int32_t i = 0; i < count; ++i) {
            if (!host.job.nonFiniteSource && !std::isfinite(arrays[ch][i])) {
                fail("a non-finite sample written", position + i, ch);
            }
            const auto q = static_cast<std::size_t>(position) + static_cast<std::size_t>(i);
            host.files[file][static_cast<std::size_t>(ch)][q] = arrays[ch][i];
            host.marks[file][static_cast<std::size_t>(ch)][q] = 1;
        }
    }
    ++host.writes[file];
    if (!host.job.writeAnswer) host.refused = true;
    return host.job.writeAnswer ? 1 : 0;
}

VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float /*opt*/) {
    if (opcode == audioMasterVersion) return 2400;
    Host* host = effect != nullptr ? reinterpret_cast<Host*>(effect->resvd1) : nullptr;
    if (host == nullptr) return 0;
    switch (opcode) {
        case audioMasterOfflineStart: return host->job.startAnswer ? 1 : 0;
        case audioMasterOfflineRead:
            if (host->tasks.empty()) fail("a read before the tasks exist");
            return onRead(*host, static_cast<VstOfflineTask*>(ptr), value, index);
        case audioMasterOfflineWrite:
            if (host->tasks.empty()) fail("a write before the tasks exist");
            return onWrite(*host, static_cast<VstOfflineTask*>(ptr), value);
        default: return 0;
    }
}

void makeSource(FuzzedDataProvider& data, Job& job) {
    const int kind = data.ConsumeIntegralInRange(0, 4);
    const float scale = data.ConsumeBool() ? 1.0f : pickParameter(data, -4.0f, 4.0f, 0.5f);
    std::uint32_t seed = data.ConsumeIntegral<std::uint32_t>();
    job.source.assign(static_cast<std::size_t>(std::max(job.channels, 0)), std::vector<float>(static_cast<std::size_t>(job.length)));
    for (std::size_t ch = 0; ch < job.source.size(); ++ch) {
        auto& samples = job.source[ch];
        for (std::int64_t i = 0; i < job.length; ++i) {
            const float noise = static_cast<float>(nextRandom(seed) >> 8) / 8388608.0f - 1.0f;
            float value = 0.0f;
            switch (kind) {
                case 0: value = 0.0f; break;
                case 1: value = 0.01f * noise; break;
                case 2:  // loud bursts in steady noise: the detector finds noise-only segments
                    value = 0.01f * noise + ((i / 700) % 4 == 1 ? 0.5f * static_cast<float>(std::sin(0.03 * i)) : 0.0f);
                    break;
                case 3: value = noise; break;
                default: value = (i % 211 == 0) ? 1.0f : 0.0f; break;
            }
            value *= scale;
            samples[static_cast<std::size_t>(i)] = std::isfinite(value) ? value : 0.0f;
        }
    }
    if (job.length > 0 && !job.source.empty() && data.ConsumeIntegralInRange(0, 7) == 0) {
        static constexpr float kBad[] = {kNaN, kInf, -kInf};
        for (int n = data.ConsumeIntegralInRange(1, 3); n > 0; --n) {
            auto& channel = job.source[data.ConsumeIntegralInRange<std::size_t>(0, job.source.size() - 1)];
            channel[data.ConsumeIntegralInRange<std::size_t>(0, channel.size() - 1)] = kBad[data.ConsumeIntegralInRange(0, 2)];
        }
        job.nonFiniteSource = true;
    }
}

// The work a job asks for, in transform points, when its parameters are ones the run accepts;
// legitimately slow jobs (a frame step of a few samples over a long file with long segments) are
// shortened so that one input stays well under the fuzzer's time limit.
double jobCost(std::int32_t channels, std::int64_t length, float frameParameter, float segmentParameter,
               float overlapParameter) {
    // A frame length beyond the file is cut to the file, so any large finite one is accepted.
    if (!(frameParameter >= 1.0f && std::isfinite(frameParameter)) || !(segmentParameter >= 2.0f && segmentParameter <= 65536.0f) ||
        !(overlapParameter >= 0.0f && overlapParameter < segmentParameter)) {
        return 0.0;
    }
    const double frame = std::min<double>(std::trunc(frameParameter), static_cast<double>(length));
    const double segment = std::trunc(segmentParameter);
    const double overlap = std::trunc(overlapParameter);
    double frames = 1.0;
    if (static_cast<double>(length) > frame) {
        if (frame <= 960.0) return 0.0;
        frames = 1.0 + std::ceil((static_cast<double>(length) - frame) / (frame - 960.0));
    }
    const double segments = std::max(1.0, std::ceil((frame - overlap) / std::max(1.0, segment - overlap)));
    const double fft = 2.0 * std::exp2(std::ceil(std::log2(segment)));
    return std::max(channels, 1) * frames * segments * fft * std::log2(fft);
}

void runJob(FuzzedDataProvider& data) {
    Host host;
    Job& job = host.job;
    job.channels = data.ConsumeIntegralInRange<std::int32_t>(0, 6);
    if (data.ConsumeIntegralInRange(0, 15) == 0) job.channels = data.ConsumeIntegralInRange<std::int32_t>(-3, 0);
    const std::int32_t provided = std::max(job.channels, 0);
    switch (data.ConsumeIntegralInRange(0, 4)) {
        case 0: job.length = data.ConsumeIntegralInRange<std::int64_t>(0, 16); break;
        case 1: job.length = data.ConsumeIntegralInRange<std::int64_t>(900, 3000); break;
        default: job.length = data.ConsumeIntegralInRange<std::int64_t>(0, 24000); break;
    }
    job.sampleRate = data.ConsumeBool() ? 48000.0 : pickDouble(data, data.ConsumeFloatingPointInRange<double>(1.0, 400000.0));

    // Parameters: threshold, frame length, segment length, overlap, replace input; the defaults
    // unless set.
    float parameters[5];
    for (int p = 0; p < 5; ++p) parameters[p] = hushmark::kParameters[static_cast<std::size_t>(p)].defaultValue;
    bool setParameter[5] = {};
    const float low[5] = {-40.0f, 1.0f, 2.0f, 0.0f, 0.0f};
    const float high[5] = {40.0f, 30000.0f, 8192.0f, 4096.0f, 1.0f};
    for (int p = 0; p < 5; ++p) {
        setParameter[p] = data.ConsumeBool();
        if (setParameter[p]) parameters[p] = pickParameter(data, low[p], high[p], parameters[p]);
    }
    if (data.ConsumeBool()) parameters[1] = std::trunc(data.ConsumeFloatingPointInRange<float>(961.0f, 6000.0f)), setParameter[1] = true;
    if (data.ConsumeBool()) {
        parameters[2] = std::trunc(data.ConsumeFloatingPointInRange<float>(2.0f, 2048.0f));
        parameters[3] = std::trunc(parameters[2] * data.ConsumeProbability<float>());
        if (parameters[3] >= parameters[2]) parameters[3] = parameters[2] - 1.0f;
        setParameter[2] = setParameter[3] = true;
    }
    while (job.length > 961 && jobCost(job.channels, job.length, parameters[1], parameters[2], parameters[3]) > 4e6) {
        job.length /= 2;
    }
    makeSource(data, job);

    job.reportedLength = pickDouble(data, static_cast<double>(job.length));
    job.limit = job.length;
    if (job.reportedLength > static_cast<double>(job.length) && job.reportedLength <= static_cast<double>(job.length + 3)) {
        job.limit = static_cast<std::int64_t>(std::ceil(job.reportedLength));
    }
    if (data.ConsumeBool()) {
        job.selectionStart = 0.0;
        job.selectionLength = static_cast<double>(job.length);
    } else {
        const auto start = data.ConsumeIntegralInRange<std::int64_t>(0, job.length);
        job.selectionStart = pickDouble(data, static_cast<double>(start));
        job.selectionLength = pickDouble(data, static_cast<double>(data.ConsumeIntegralInRange<std::int64_t>(0, job.length - start)));
    }
    const std::int32_t blocks[] = {1, 7, 937, 960, 961, 4096, 8192, 30000};
    job.readBlock = data.ConsumeBool() ? blocks[data.ConsumeIntegralInRange<std::size_t>(0, 7)]
                                       : data.ConsumeIntegralInRange<std::int32_t>(-2, 20000);
    job.writeBlock = data.ConsumeBool() ? blocks[data.ConsumeIntegralInRange<std::size_t>(0, 7)]
                                        : data.ConsumeIntegralInRange<std::int32_t>(-2, 20000);
    job.taskCount = data.ConsumeIntegralInRange<std::int32_t>(1, 3);
    if (data.ConsumeIntegralInRange(0, 7) == 0) {
        switch (data.ConsumeIntegralInRange(0, 3)) {
            case 0: job.nullInputArray = true; break;
            case 1: job.nullOutputArray = true; break;
            case 2: job.nullInputChannel = true; break;
            default: job.nullOutputChannel = true; break;
        }
    }
    if (data.ConsumeBool()) {
        job.readBehaviour = static_cast<ReadBehaviour>(data.ConsumeIntegralInRange(1, 4));
        job.readFaultAt = data.ConsumeIntegralInRange<std::int32_t>(0, 40);
    }
    job.writeAnswer = data.ConsumeIntegralInRange(0, 7) != 0;
    job.startAnswer = data.ConsumeIntegralInRange(0, 7) != 0;

    AEffect* effect = entry(hostCallback);
    if (effect == nullptr) fail("the entry gave no effect to a host that answers its version");
    effect->resvd1 = reinterpret_cast<VstIntPtr>(&host);
    effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
    for (int p = 0; p < 5; ++p) {
        if (setParameter[p]) effect->setParameter(effect, p, parameters[p]);
    }

    VstAudioFile files[2] = {};
    files[0].sampleRate = job.sampleRate;
    files[0].numChannels = job.channels;
    files[0].numFrames = job.reportedLength;
    files[0].selectionStart = job.selectionStart;
    files[0].selectionSize = job.selectionLength;
    std::strcpy(files[0].name, "fuzzed.wav");
    effect->dispatcher(effect, effOfflineNotify, 1, 1, files, 0.0f);

    // The host's task records and buffers, each array exactly as large as the record says.
    host.tasks.assign(static_cast<std::size_t>(job.taskCount), VstOfflineTask{});
    for (std::int32_t ch = 0; ch < provided; ++ch) {
        host.inputArrays.push_back(std::make_unique<float[]>(static_cast<std::size_t>(std::max(job.readBlock, 0))));
        host.outputArrays.push_back(std::make_unique<float[]>(static_cast<std::size_t>(std::max(job.writeBlock, 0))));
        host.inputPointers.push_back(host.inputArrays.back().get());
        host.outputPointers.push_back(host.outputArrays.back().get());
    }
    if (provided > 0 && job.nullInputChannel) host.inputPointers[static_cast<std::size_t>(provided - 1)] = nullptr;
    if (provided > 0 && job.nullOutputChannel) host.outputPointers[static_cast<std::size_t>(provided - 1)] = nullptr;
    for (std::size_t t = 0; t < host.tasks.size(); ++t) {
        VstOfflineTask& task = host.tasks[t];
        task.numFramesInSourceFile = job.reportedLength;
        task.sourceSampleRate = job.sampleRate;
        task.numSourceChannels = job.channels;
        task.positionToProcessFrom = job.selectionStart;
        task.numFramesToProcess = job.selectionLength;
        task.sizeInputBuffer = job.readBlock;
        task.sizeOutputBuffer = job.writeBlock;
        task.inputBuffer = job.nullInputArray ? nullptr : host.inputPointers.data();
        task.outputBuffer = job.nullOutputArray ? nullptr : host.outputPointers.data();
        if (t > 0) task.flags = kVstOfflineNewFile;
    }
    effect->dispatcher(effect, effOfflinePrepare, 0, static_cast<VstIntPtr>(host.tasks.size()), host.tasks.data(), 0.0f);

    // The user may change a parameter between the preparation and the run.
    if (data.ConsumeIntegralInRange(0, 7) == 0) {
        const int p = data.ConsumeIntegralInRange(0, 4);
        parameters[p] = pickParameter(data, low[p], high[p], parameters[p]);
        effect->setParameter(effect, p, parameters[p]);
    }
    for (int f = 0; f < 2; ++f) {
        host.files[f].assign(static_cast<std::size_t>(provided), std::vector<float>(static_cast<std::size_t>(job.limit)));
        host.marks[f].assign(static_cast<std::size_t>(provided), std::vector<std::uint8_t>(static_cast<std::size_t>(job.limit)));
    }
    // Run options through the vendor call, now and then out of range (then refused).
    bool analyseOnly = false;
    if (data.ConsumeIntegralInRange(0, 3) == 1) {
        ZelRunOptions options{data.ConsumeBool() ? sizeof(ZelRunOptions) : data.ConsumeIntegralInRange<std::uint64_t>(0, 64),
                              data.ConsumeIntegralInRange<std::uint32_t>(0, 2), data.ConsumeIntegralInRange<std::int32_t>(-1, 300),
                              data.ConsumeIntegralInRange<std::uint32_t>(0, 7), data.ConsumeIntegralInRange<std::uint32_t>(0, 1)};
        const bool taken = effect->dispatcher(effect, effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options, 0.0f) == 1;
        analyseOnly = taken && (options.flags & ZEL_RUN_ANALYSE_ONLY) != 0;
    }
    const bool answer =
        effect->dispatcher(effect, effOfflineRun, 0, static_cast<VstIntPtr>(host.tasks.size()), host.tasks.data(), 0.0f) != 0;
    // The analysis into a buffer of exactly the size given (AddressSanitizer sees a byte past it).
    {
        const auto size = data.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
        auto bytes = std::make_unique<unsigned char[]>(std::max<std::size_t>(size, 1));
        const std::uint64_t declared = size;
        if (size >= sizeof declared) std::memcpy(bytes.get(), &declared, sizeof declared);
        const VstIntPtr channel = data.ConsumeIntegralInRange<std::int32_t>(-1, 7);
        const VstIntPtr got = effect->dispatcher(effect, effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel,
                                                 size >= sizeof declared ? bytes.get() : nullptr, 0.0f);
        if (got != 0 && size < sizeof(ZelAnalysisHeader)) fail("an analysis answered into a buffer below the header");
    }
    const float replace = effect->getParameter(effect, 4);

    for (const VstOfflineTask& task : host.tasks) {
        if (std::memchr(task.processName, 0, sizeof task.processName) == nullptr) fail("processName not terminated");
        if (std::memchr(task.outputText, 0, sizeof task.outputText) == nullptr) fail("outputText not terminated");
        if (std::memchr(task.progressText, 0, sizeof task.progressText) == nullptr) fail("progressText not terminated");
    }
    if (answer && host.refused) fail("the run succeeded after a refused write");
    if (analyseOnly && host.writes[0] + host.writes[1] != 0) fail("an analyse-only run wrote");
    const bool faultMet = job.readBehaviour != ReadBehaviour::normal && host.reads > job.readFaultAt;
    if (answer && faultMet && job.readBehaviour == ReadBehaviour::fail) fail("the run succeeded after a failed read");
    if (answer && faultMet && job.readBehaviour == ReadBehaviour::stall) {
        fail("the run succeeded though the read position stopped advancing");
    }
    if (answer) {
        // A run that succeeds read whole numbers of samples from a sane selection of a sane file.
        // The mode is the parameter truncated toward zero: 0.7 is new-file mode, 1.9 replace mode.
        const double mode = std::trunc(static_cast<double>(replace));
        const bool newFile = mode == 0.0;
        if (!newFile && mode != 1.0) fail("a run succeeded with Replace input file neither 0 nor 1", replace);
        if (newFile && host.writes[0] != 0) fail("new-file mode wrote over the source", static_cast<double>(host.writes[0]));
        if (!newFile && host.writes[1] != 0) fail("replace mode wrote to a new file", static_cast<double>(host.writes[1]));
        const VstOfflineTask& source = host.tasks[0];
        const double progress = source.progress;
        if (!(progress >= 0.0 && progress <= 1.0)) fail("progress outside 0 .. 1", progress);
        // The written range: the selection, at its own place over the source, from 0 in a new file.
        const bool wholeNumbers = job.selectionStart == std::floor(job.selectionStart) &&
                                  job.selectionLength == std::floor(job.selectionLength) && job.selectionStart >= 0.0 &&
                                  job.selectionLength >= 0.0 &&
                                  job.selectionStart + job.selectionLength <= static_cast<double>(job.length) &&
                                  job.reportedLength == static_cast<double>(job.length);
        if (wholeNumbers && !faultMet && !analyseOnly) {
            const auto start = static_cast<std::size_t>(newFile ? 0.0 : job.selectionStart);
            const auto count = static_cast<std::size_t>(job.selectionLength);
            const int file = newFile ? 1 : 0;
            for (std::int32_t ch = 0; ch < provided; ++ch) {
                const auto& marks = host.marks[file][static_cast<std::size_t>(ch)];
                for (std::size_t q = 0; q < marks.size(); ++q) {
                    const bool inside = q >= start && q < start + count;
                    if (inside && marks[q] == 0) fail("a sample of the output range never written", static_cast<double>(q), ch);
                    if (!inside && marks[q] != 0) fail("a sample written outside the output range", static_cast<double>(q), ch);
                }
            }
        }
    }
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    void* library = dlopen(HUSHMARK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", HUSHMARK_PLUGIN_PATH, dlerror());
        std::abort();
    }
    entry = reinterpret_cast<VstPluginMainProc>(dlsym(library, "VSTPluginMain"));
    if (entry == nullptr) {
        std::fprintf(stderr, "%s does not export VSTPluginMain\n", HUSHMARK_PLUGIN_PATH);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    runJob(data);
    return 0;
}
