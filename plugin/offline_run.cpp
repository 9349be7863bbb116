// DenoiseEffect::offlineRun: one whole offline job inside the host's call, streamed.
//
// The run checks its parameters and the host's task records once, before it reads or allocates
// anything, then reads the source in the host's block size, never across a frame's end. Every
// channel is cut into frames that share 960 samples with their neighbours: after each frame
// boundary the read position steps back 960 samples, and all channels take their samples from
// the same blocks. Each channel's frames go through its ChannelRun (channel_run.h): analysed and
// cleaned in order, or waiting, with nothing but their positions, until the channel's first
// profile-making frame; the run then reads the waiting frames again from the source and hands
// them back. Frames still waiting at the end are read once more and come out as they went in.
//
// Writing: whenever every channel's output is final up to a further whole block of the output
// task's buffer size, that block is written, one write per channel as hosts have always seen
// them; the rest follows at the end. Nothing is written at or beyond the next position to be
// read, so in replace mode no output is read back as input.
//
// Progress (the source task's progress) counts the samples read and written against all there
// are to read and write (the plan grows when waiting frames come back); it reaches 1 only when
// the run is done.
//
// Failures: invalid parameters or task records write nothing and answer false with a reason in
// the source task's outputText; a failed or inconsistent read, a refused write, a withdrawn
// buffer, an allocation failure or any other exception ends the run at once with false (with a
// reason where there is one). The blocks written before are whole blocks of the true output, in
// order. Everything the run holds is released by its owners on every path. A second run of the
// same effect while one runs (started from inside the first one's host calls, or on another
// thread) answers false at once, with a reason, and leaves the first alone.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/available_cores.h"
#include "plugin/denoise_effect.h"
#include "plugin/channel_run.h"
#include "plugin/frame_assembly.h"
#include "plugin/memory_budget.h"
#include "plugin/run_analysis.h"
#include "plugin/worker_pool.h"

namespace {

using hushmark::ChannelRun;
using hushmark::ChannelRunSettings;
using hushmark::FrameLayout;
using hushmark::kFrameOverlap;
using hushmark::NoiseEngine;
using hushmark::RunAnalysis;
using hushmark::RunOptions;
using hushmark::WorkerPool;

using hushmark::kParameters;
using hushmark::OutputMode;
constexpr double kMaxSamples = 2147483647.0;  // lengths and positions fit a 32-bit count

// Everything the run needs, fixed at its start.
struct RunSettings {
    VstOfflineTask* source = nullptr;
    VstOfflineTask* output = nullptr;
    std::int32_t channels = 0;
    FrameLayout layout;               // over the job: the whole file or the host's selection
    double firstPosition = 0.0;       // positionToProcessFrom
    double framesToProcess = 0.0;     // numFramesToProcess, the measure of progress
    double outputBase = 0.0;          // file position of the output's first sample
    float threshold = 0.0f;
    std::int32_t segmentLength = 0;
    std::int32_t segmentOverlap = 0;
    std::int32_t readBlock = 0;       // B
    std::int32_t writeBlock = 0;      // W
    double sampleRate = 0.0;
    std::int32_t threads = 1;         // 1: the single-threaded run, no pool
};

float** channelArrays(void* buffer) { return static_cast<float**>(buffer); }

bool channelArraysPresent(void* buffer, std::int32_t channels) {
    float** arrays = channelArrays(buffer);
    if (arrays == nullptr) return false;
    for (std::int32_t ch = 0; ch < channels; ++ch) {
        if (arrays[ch] == nullptr) return false;
    }
    return true;
}

bool isSampleCount(double value) { return std::isfinite(value) && value >= 0.0 && value <= kMaxSamples; }

// The threads a run uses: the host's count, or the cores the process may run on (at most
// kDefaultThreads); never more than the run has frames to work on at once (every channel's
// frames), since the others would have nothing to do.
constexpr std::int32_t kDefaultThreads = 16;

// Why a run that could not have the memory it needs ended: refused at its start, or an allocation
// that failed on the way.
constexpr const char* kNotEnoughMemory = "Hushmark: not enough memory for this file";

std::int32_t threadsFor(const RunOptions& options, std::int32_t channels, const FrameLayout& layout) {
    std::int64_t threads = options.threads;
    if (threads <= 0) {
        threads = std::min<std::int64_t>(hushmark::availableCores(), kDefaultThreads);
    }
    const std::int64_t frames = static_cast<std::int64_t>(channels) * std::max(layout.frameCount, 1);
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min(threads, frames)));
}

// The run's own choice, lowered where the frames in flight would not fit in half the memory; a
// count the host asked for stays as it is.
std::int32_t threadsWithinMemory(std::int32_t threads, const RunOptions& options, const FrameLayout& layout,
                                 std::int32_t segmentLength, std::int32_t segmentOverlap) {
    if (options.threads > 0 || threads <= 1) return threads;
    const std::uint64_t memory = hushmark::usableMemory();
    if (memory == 0) return threads;
    return hushmark::threadsWithin(threads, hushmark::frameBytes(layout.frameLength, segmentLength, segmentOverlap),
                                   memory / 2);
}

// "Hushmark: Segment Length must be 2 to 65536 samples", from the parameter table.
std::string outsideLimits(DenoiseParameter index, const char* extra = "") {
    const hushmark::ParameterSpec& parameter = kParameters[index];
    return "Hushmark: " + std::string(parameter.name) + " must be " + hushmark::limitsText(parameter) + " " +
           std::string(parameter.unit) + extra;
}

// Checks the parameters and the task records. Answers an empty text and fills settings when the
// job can run, or a short reason why it cannot. Reads the tasks and parameters only.
std::string checkRun(DenoiseEffect& effect, const RunOptions& options, VstOfflineTask* tasks, VstInt32 count,
                     RunSettings& settings) {
    if (tasks == nullptr || count < 1) return "Hushmark: no offline task";
    VstOfflineTask& source = tasks[0];

    // The mode comes from the same truncation that offlineNotify and offlinePrepare use, so the
    // run writes where the host was told it would.
    const OutputMode mode = hushmark::outputModeOf(effect.getParameter(kReplaceInput));
    if (mode == OutputMode::neither) return "Hushmark: \"Replace input file\" must be 0 or 1";
    const bool replaceMode = mode == OutputMode::replace;
    if (!replaceMode && count < 2) return "Hushmark: a new file needs an output task";
    VstOfflineTask& output = replaceMode ? tasks[0] : tasks[1];

    const std::int32_t channels = source.numSourceChannels;
    if (channels < 1) return "Hushmark: the file has no channels";
    if (!(std::isfinite(source.sourceSampleRate) && source.sourceSampleRate > 0.0)) {
        return "Hushmark: invalid sample rate";
    }
    if (source.sizeInputBuffer < 1 || output.sizeOutputBuffer < 1) return "Hushmark: buffer sizes must be positive";
    if (!channelArraysPresent(source.inputBuffer, channels)) return "Hushmark: missing input buffer";
    // The output holds as many arrays as its task names: a host that gave it fewer than the
    // source's channels (not what prepare asked for) would have the run read and write past
    // them. A count of zero is a host that never fills it in, as before.
    if (output.numDestinationChannels != 0 && output.numDestinationChannels < channels) {
        return "Hushmark: the output has fewer channels than the source";
    }
    if (!channelArraysPresent(output.outputBuffer, channels)) return "Hushmark: missing output buffer";

    const double first = source.positionToProcessFrom;
    const double toProcess = source.numFramesToProcess;
    const double fileLength = source.numFramesInSourceFile;
    if (!isSampleCount(first) || !isSampleCount(toProcess) || !isSampleCount(fileLength) ||
        first + toProcess > fileLength) {
        return "Hushmark: the selection lies outside the file";
    }
    const auto length = static_cast<std::int32_t>(toProcess);

    // The limits of the parameter table, the same that the hushmark program checks.
    const float threshold = effect.getParameter(kDetectionThreshold);
    if (!hushmark::withinLimits(kParameters[kDetectionThreshold], threshold)) {
        return "Hushmark: Detection Threshold must be a finite number";
    }
    const float segment = effect.getParameter(kSegmentLength);
    if (!hushmark::withinLimits(kParameters[kSegmentLength], segment)) return outsideLimits(kSegmentLength);
    const float frameLength = effect.getParameter(kFrameLength);
    if (!hushmark::withinLimits(kParameters[kFrameLength], frameLength)) return outsideLimits(kFrameLength);
    const float overlap = effect.getParameter(kSegmentOverlap);
    if (!hushmark::overlapWithinLimits(overlap, segment, frameLength)) {
        return outsideLimits(kSegmentOverlap, ", below Segment Length and Frame Length");
    }
    const auto segmentLength = static_cast<std::int32_t>(segment);
    // A frame longer than the job is the whole job.
    double frame = std::trunc(static_cast<double>(frameLength));
    if (frame > toProcess) frame = std::trunc(toProcess);

    settings.source = &source;
    settings.output = &output;
    settings.channels = channels;
    settings.layout = hushmark::makeFrameLayout(length, static_cast<std::int32_t>(frame));
    settings.firstPosition = first;
    settings.framesToProcess = toProcess;
    settings.outputBase = replaceMode ? first : 0.0;
    settings.threshold = threshold;
    settings.segmentLength = segmentLength;
    settings.segmentOverlap = static_cast<std::int32_t>(overlap);
    settings.readBlock = source.sizeInputBuffer;
    settings.writeBlock = output.sizeOutputBuffer;
    settings.sampleRate = source.sourceSampleRate;
    settings.threads = threadsWithinMemory(threadsFor(options, channels, settings.layout), options, settings.layout,
                                           settings.segmentLength, settings.segmentOverlap);
    // The frames in flight must fit in what the process can still be given: fewer threads where
    // they would not (whoever chose the count: the output is the same for any), and no run at all
    // where one thread's would not. Asked for regardless, the memory would be granted and filled
    // until the system ended the host (Linux's OOM killer), the file unwritten and nothing said.
    settings.threads = hushmark::threadsWithinAvailable(
        settings.threads, hushmark::frameBytes(settings.layout.frameLength, settings.segmentLength, settings.segmentOverlap),
        hushmark::availableMemory());
    if (settings.threads == 0) return kNotEnoughMemory;
    return {};
}

// One frame of one channel in the threaded run, in one of a fixed set of slots: read by the
// host's thread, analysed by a worker, taken in order, cleaned by a worker, joined in order.
// The slot's buffers are kept from frame to frame.
struct FrameJob final : hushmark::PoolTask {
    enum class Stage : std::uint8_t { free, analysing, analysed, cleaning, cleaned };

    const NoiseEngine* engine = nullptr;
    const ChannelRunSettings* settings = nullptr;
    const RunAnalysis* analysis = nullptr;
    RunAnalysis::InputFigures figures;  // of the frame's input, for the analysis record
    Stage stage = Stage::free;
    bool handBack = false;  // a waiting frame read again: analysed and cleaned in one task
    std::int32_t channel = -1;
    std::int32_t frame = -1;
    hushmark::ChannelNoiseState state;
    std::vector<float> margins;

    void run(hushmark::FrameWorkspace& workspace) override {
        const ChannelRunSettings& s = *settings;
        const std::int32_t n = s.layout.frameSampleCount(frame);
        if (handBack) {
            // As the single-threaded hand-back: analysed again from its input, then cleaned
            // with the profile and estimate its state was given.
            engine->analyseFrame(state, n, s.segmentLength, s.segmentOverlap, s.threshold, workspace);
            engine->cleanFrame(state, n, s.bandEdges, s.bandShapes, s.segmentLength, s.segmentOverlap, workspace);
        } else if (stage == Stage::analysing) {
            engine->analyseFrame(state, n, s.segmentLength, s.segmentOverlap, s.threshold, workspace, margins,
                                 !s.analyseOnly);
            engine->estimateFrameNoise(state, workspace);
            figures = analysis->inputFigures(frame, state, std::span<const float>(state.samples).first(static_cast<std::size_t>(n)));
        } else {
            engine->attenuateFrame(state, n, s.bandEdges, s.bandShapes, s.segmentLength, s.segmentOverlap,
                                   workspace);
        }
    }
};

class OfflineJob {
public:
    OfflineJob(AudioEffectX& host, const NoiseEngine& engine, const RunSettings& settings, RunAnalysis& analysis,
               const RunOptions& options)
        : host_(host), engine_(engine), analysis_(analysis), settings_(settings) {
        channelSettings_.layout = settings.layout;
        channelSettings_.segmentLength = settings.segmentLength;
        channelSettings_.segmentOverlap = settings.segmentOverlap;
        channelSettings_.threshold = settings.threshold;
        channelSettings_.bandEdges = hushmark::bandEdgesAt(settings.sampleRate);
        channelSettings_.bandShapes = hushmark::kBandShapes;
        channelSettings_.keepMargins = (options.flags & ZEL_RUN_KEEP_MARGINS) != 0;
        channelSettings_.analyseOnly = (options.flags & ZEL_RUN_ANALYSE_ONLY) != 0;
        channelSettings_.threaded = settings.threads > 1;
        channels_.reserve(static_cast<std::size_t>(settings.channels));
        for (std::int32_t ch = 0; ch < settings.channels; ++ch) {
            channels_.emplace_back(ch, channelSettings_, engine, analysis, workspace_);
        }
        const FrameLayout& layout = settings.layout;
        // The work progress counts: every sample read (the frames' shared ones twice, and the
        // waiting frames' again when they come back) and every sample written.
        for (std::int32_t k = 0; k < layout.frameCount && layout.length > 0; ++k) {
            plannedWork_ += layout.frameSampleCount(k);
        }
        if (!channelSettings_.analyseOnly) plannedWork_ += layout.length;
    }

    // Answers null when the job is done, or why it failed.
    const char* run() {
        if (const char* failure = settings_.threads > 1 ? readAllThreaded() : readAll()) return failure;
        for (ChannelRun& channel : channels_) channel.finish();
        if (!channelSettings_.analyseOnly) {
            if (const char* failure = writeReady(true)) return failure;
        }
        settings_.source->progress = 1.0;
        return nullptr;
    }

private:
    const FrameLayout& layout() const { return settings_.layout; }

    void updateProgress() {
        const double fraction = plannedWork_ > 0.0 ? doneWork_ / plannedWork_ : 0.0;
        // The plan grows when waiting frames come back; the figure never goes back, and it
        // reaches 1 only when the job is done.
        progress_ = std::max(progress_, std::min(fraction, std::nextafter(1.0, 0.0)));
        settings_.source->progress = progress_;
    }

    // One read of count samples at position; answers false when the host fails it or answers
    // something other than what was asked.
    bool readBlock(double position, std::int32_t count) {
        VstOfflineTask& source = *settings_.source;
        updateProgress();
        source.readPosition = position;
        source.readCount = count;
        if (!host_.offlineRead(&source, kVstOfflineAudio, true)) return false;
        // A host that keeps the position, moves it by another amount or changes the count
        // would make the run loop forever or take samples from the wrong place.
        if (source.readCount != count || source.readPosition != position + count) return false;
        if (!channelArraysPresent(source.inputBuffer, settings_.channels)) return false;
        doneWork_ += count;
        return true;
    }

    // The frames still waiting in any channel, [first, end) over all of them (each channel's
    // run of them begins after its own silent lead).
    ChannelRun::HandBack stillWaiting() const {
        ChannelRun::HandBack all;
        for (const ChannelRun& channel : channels_) {
            const ChannelRun::HandBack frames = channel.stillWaiting();
            if (frames.end <= frames.first) continue;
            all.first = all.end > all.first ? std::min(all.first, frames.first) : frames.first;
            all.end = std::max(all.end, frames.end);
        }
        return all;
    }

    // Reads the frames [first, end) again, one at a time, and hands each to the channels that
    // asked for it (all of them: channel < 0).
    const char* handBack(std::int32_t channel, const ChannelRun::HandBack& frames) {
        VstOfflineTask& source = *settings_.source;
        const double resume = source.readPosition;
        for (std::int32_t m = frames.first; m < frames.end; ++m) plannedWork_ += layout().frameSampleCount(m);
        const auto want = static_cast<std::size_t>(channel < 0 ? settings_.channels : 1);
        if (reread_.size() < want) reread_.resize(want);
        // What each channel takes, fixed before the first frame comes back.
        asked_.assign(want, frames);
        for (std::size_t i = 0; channel < 0 && i < want; ++i) asked_[i] = channels_[i].stillWaiting();
        for (std::int32_t m = frames.first; m < frames.end; ++m) {
            const std::int32_t n = layout().frameSampleCount(m);
            for (auto& buffer : reread_) buffer.resize(static_cast<std::size_t>(n));
            for (std::int32_t got = 0; got < n;) {
                const std::int32_t count = std::min(settings_.readBlock, n - got);
                if (!readBlock(settings_.firstPosition + static_cast<double>(layout().frameStart(m)) + got, count)) {
                    return "Hushmark: reading the source failed";
                }
                float** input = channelArrays(source.inputBuffer);
                for (std::size_t i = 0; i < want; ++i) {
                    const std::size_t ch = channel < 0 ? i : static_cast<std::size_t>(channel);
                    std::copy_n(input[ch], count, reread_[i].begin() + got);
                }
                got += count;
            }
            for (std::size_t i = 0; i < want; ++i) {
                const std::int32_t ch = channel < 0 ? static_cast<std::int32_t>(i) : channel;
                const ChannelRun::HandBack& asked = asked_[i];
                if (m >= asked.first && m < asked.end) {
                    channels_[static_cast<std::size_t>(ch)].handBack(m, reread_[i], asked.clean);
                }
            }
            // What the frame finished goes out at once: at the end of a file in which no frame
            // found noise, this is the whole file.
            rereadFloor_ = m + 1 < frames.end ? layout().frameStart(m + 1) : INT64_MAX;
            const char* failure = writeReady(false);
            rereadFloor_ = INT64_MAX;
            if (failure != nullptr) return failure;
        }
        source.readPosition = resume;
        return nullptr;
    }

    const char* readAll() {
        VstOfflineTask& source = *settings_.source;
        const double end = settings_.firstPosition + layout().length;
        double remaining = settings_.framesToProcess;
        while (remaining > 0.0) {
            ChannelRun& first = channels_.front();
            if (first.frame() >= layout().frameCount) return "Hushmark: the host read past the job";
            const double wanted = std::min({std::trunc(remaining), static_cast<double>(settings_.readBlock),
                                            static_cast<double>(first.room().size())});
            const auto readCount = static_cast<std::int32_t>(wanted);
            if (readCount < 1) return "Hushmark: the host read past the job";
            if (!readBlock(source.readPosition, readCount)) return "Hushmark: reading the source failed";
            // The block ends at or before the end of the current frame, the same one in every
            // channel, so a frame completes only on a block's last sample. Every channel takes
            // its samples before any frame is completed: a completion may read the source again.
            float** input = channelArrays(source.inputBuffer);
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                ChannelRun& channel = channels_[static_cast<std::size_t>(ch)];
                std::copy_n(input[ch], readCount, channel.room().begin());
                channel.add(readCount);
            }
            if (first.frameFull()) {
                for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                    const ChannelRun::HandBack frames = channels_[static_cast<std::size_t>(ch)].complete();
                    if (frames.end > frames.first) {
                        if (const char* failure = handBack(ch, frames)) return failure;
                    }
                }
                if (first.frame() < layout().frameCount) source.readPosition -= kFrameOverlap;
                if (!channelSettings_.analyseOnly) {
                    if (const char* failure = writeReady(false)) return failure;
                }
            }
            remaining = end - source.readPosition;
        }
        if (layout().length > 0 && channels_.front().frame() != layout().frameCount) {
            return "Hushmark: the source ended early";
        }
        // Frames still waiting come out as they went in: read once more, for every channel.
        const ChannelRun::HandBack waiting = stillWaiting();
        if (waiting.end > waiting.first) {
            if (const char* failure = handBack(-1, waiting)) return failure;
        }
        return nullptr;
    }

    // ---- the threaded run ----
    //
    // The host's thread reads the frames (all channels' frame k from the same blocks, as
    // readAll does), hands their analysis to the workers, takes the analysed frames of each
    // channel in frame order (ChannelRun::sequence: the profile chain, the record of the
    // analysis, waiting), hands their cleaning to the workers, joins the cleaned frames in
    // frame order and writes what is ready. The profile and estimate a frame is cleaned with are
    // fixed in order before its cleaning starts, and each frame's analysis and cleaning depend
    // on its samples and on those alone, so the output and the analysis are those of readAll,
    // bit for bit, whatever the threads and their timing. Frames read again for a hand-back go
    // through slots of their own, so that a channel's later frames, cleaned and waiting to be
    // joined behind them, can never hold every slot. Memory: the slots (a frame's samples,
    // spectra and estimate each) and one workspace per thread.

    const char* readAllThreaded() {
        const std::int32_t threads = settings_.threads;
        const std::int32_t channels = settings_.channels;
        // Enough frames in flight to keep every thread busy: one per thread, and one more row
        // that this thread reads while the others work, in whole rows of frames (one per
        // channel). Each frame in flight holds its samples and spectra (about 2.5 MB at the
        // defaults); twice as many frames made a 10-minute stereo job on 15 threads no faster
        // and took 40 MB more.
        const std::int32_t rows = std::max(2, (threads + channels - 1) / channels + 1);
        const auto regular = static_cast<std::size_t>(rows * channels);
        const auto reserved = static_cast<std::size_t>(threads);
        jobs_.resize(regular + reserved);
        for (FrameJob& job : jobs_) {
            job.engine = &engine_;
            job.settings = &channelSettings_;
            job.analysis = &analysis_;
        }
        regularJobs_ = regular;
        done_.reserve(jobs_.size());
        WorkerPool pool(threads - 1, jobs_.size());
        pool_ = &pool;
        struct Unset {
            WorkerPool*& pool;
            ~Unset() { pool = nullptr; }
        } unset{pool_};

        pendingHandBacks_.assign(static_cast<std::size_t>(channels), ChannelRun::HandBack{});
        std::int32_t nextRow = 0;
        for (;;) {
            if (const char* failure = advance(false)) return failure;
            if (const char* failure = startHandBack()) return failure;
            if (startedHandBack_) continue;
            if (nextRow < layout().frameCount && layout().length > 0 && freeJobs(0, regular) >= channels) {
                if (const char* failure = readRow(nextRow)) return failure;
                ++nextRow;
                continue;
            }
            const bool allRead = nextRow == layout().frameCount || layout().length == 0;
            if (allRead && busyJobs() == 0 && !handBacksPending()) break;
            // Something must be with the workers to wait for; otherwise the run would wait for
            // ever (a fault of the run, which ends it).
            if (jobsWithWorkers() == 0) throw std::logic_error("threaded run stalled");
            if (const char* failure = advance(true)) return failure;
        }
        pool_ = nullptr;
        // Frames still waiting come out as they went in: read once more, for every channel.
        const ChannelRun::HandBack waiting = stillWaiting();
        if (waiting.end > waiting.first) {
            if (const char* failure = handBack(-1, waiting)) return failure;
        }
        return nullptr;
    }

    std::int32_t freeJobs(std::size_t from, std::size_t to) const {
        std::int32_t free = 0;
        for (std::size_t i = from; i < to; ++i) free += jobs_[i].stage == FrameJob::Stage::free ? 1 : 0;
        return free;
    }

    std::int32_t jobsWithWorkers() const {
        std::int32_t count = 0;
        for (const FrameJob& job : jobs_) {
            count += job.stage == FrameJob::Stage::analysing || job.stage == FrameJob::Stage::cleaning ? 1 : 0;
        }
        return count;
    }

    std::int32_t busyJobs() const {
        return static_cast<std::int32_t>(jobs_.size()) - freeJobs(0, jobs_.size());
    }

    bool handBacksPending() const {
        for (const ChannelRun::HandBack& frames : pendingHandBacks_) {
            if (frames.end > frames.first) return true;
        }
        return false;
    }

    FrameJob* freeJob(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (jobs_[i].stage == FrameJob::Stage::free) return &jobs_[i];
        }
        return nullptr;
    }

    FrameJob* findJob(std::int32_t channel, std::int32_t frame, FrameJob::Stage stage) {
        for (FrameJob& job : jobs_) {
            if (job.stage == stage && job.channel == channel && job.frame == frame) return &job;
        }
        return nullptr;
    }

    // Reads frame k of every channel into free slots and hands their analysis to the workers.
    const char* readRow(std::int32_t k) {
        VstOfflineTask& source = *settings_.source;
        const std::int32_t n = layout().frameSampleCount(k);
        rowJobs_.clear();
        for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
            FrameJob* job = freeJob(0, regularJobs_);
            job->stage = FrameJob::Stage::analysing;  // taken; submitted once read
            job->handBack = false;
            job->channel = ch;
            job->frame = k;
            job->state.samples.resize(static_cast<std::size_t>(n));
            job->state.status = hushmark::kFramePending;
            if (channelSettings_.keepMargins) job->margins.resize(keptMargins());
            rowJobs_.push_back(job);
        }
        for (std::int32_t got = 0; got < n;) {
            const std::int32_t count = std::min(settings_.readBlock, n - got);
            if (!readBlock(settings_.firstPosition + static_cast<double>(layout().frameStart(k)) + got, count)) {
                return "Hushmark: reading the source failed";
            }
            float** input = channelArrays(source.inputBuffer);
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                std::copy_n(input[ch], count, rowJobs_[static_cast<std::size_t>(ch)]->state.samples.begin() + got);
            }
            got += count;
        }
        // The next frame starts 960 samples back, as in readAll: the position bounds the writes.
        if (k + 1 < layout().frameCount) source.readPosition -= kFrameOverlap;
        for (FrameJob* job : rowJobs_) pool_->submit(*job, false);
        return nullptr;
    }

    std::size_t keptMargins() const {
        const std::int32_t hop = channelSettings_.segmentLength - channelSettings_.segmentOverlap;
        return static_cast<std::size_t>(layout().frameLength / hop + 2);
    }

    // Reads the next frame a channel hands back into a reserved slot (when one is free) and
    // hands it to the workers. startedHandBack_ tells whether it did.
    const char* startHandBack() {
        startedHandBack_ = false;
        for (std::size_t ch = 0; ch < pendingHandBacks_.size(); ++ch) {
            ChannelRun::HandBack& frames = pendingHandBacks_[ch];
            if (frames.end <= frames.first) continue;
            FrameJob* job = freeJob(regularJobs_, jobs_.size());
            if (job == nullptr) return nullptr;
            const std::int32_t m = frames.first++;
            const std::int32_t n = layout().frameSampleCount(m);
            VstOfflineTask& source = *settings_.source;
            const double resume = source.readPosition;
            job->stage = FrameJob::Stage::cleaning;
            job->handBack = true;
            job->channel = static_cast<std::int32_t>(ch);
            job->frame = m;
            job->state.samples.resize(static_cast<std::size_t>(n));
            for (std::int32_t got = 0; got < n;) {
                const std::int32_t count = std::min(settings_.readBlock, n - got);
                if (!readBlock(settings_.firstPosition + static_cast<double>(layout().frameStart(m)) + got, count)) {
                    return "Hushmark: reading the source failed";
                }
                std::copy_n(channelArrays(source.inputBuffer)[ch], count, job->state.samples.begin() + got);
                got += count;
            }
            source.readPosition = resume;
            channels_[ch].prepareHandBack(m, job->state);
            pool_->submit(*job, true);
            startedHandBack_ = true;
            return nullptr;
        }
        return nullptr;
    }

    // Takes what the workers finished (waiting for something when wait is set), then moves every
    // channel on as far as it can: sequences its analysed frames in order, hands their cleaning
    // out, joins its cleaned frames in order; then writes what is ready.
    const char* advance(bool wait) {
        done_.clear();
        pool_->collect(done_, wait);
        for (hushmark::PoolTask* task : done_) {
            auto* job = static_cast<FrameJob*>(task);
            job->stage = job->stage == FrameJob::Stage::analysing ? FrameJob::Stage::analysed : FrameJob::Stage::cleaned;
        }
        for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
            ChannelRun& channel = channels_[static_cast<std::size_t>(ch)];
            while (FrameJob* job = findJob(ch, channel.frame(), FrameJob::Stage::analysed)) {
                const ChannelRun::Sequenced next = channel.sequence(job->state, job->margins, job->figures);
                if (next.clean) {
                    job->stage = FrameJob::Stage::cleaning;
                    pool_->submit(*job, true);
                } else {
                    job->stage = FrameJob::Stage::free;
                }
                if (next.handBack.end > next.handBack.first) {
                    if (next.handBack.clean) {
                        for (std::int32_t m = next.handBack.first; m < next.handBack.end; ++m) {
                            plannedWork_ += layout().frameSampleCount(m);
                        }
                        pendingHandBacks_[static_cast<std::size_t>(ch)] = next.handBack;
                    } else if (const char* failure = handBack(ch, next.handBack)) {
                        // The profile came with the last frame: the others come out as they
                        // went in, read again now (no engine work).
                        return failure;
                    }
                }
            }
            while (FrameJob* job = findJob(ch, channel.nextJoin(), FrameJob::Stage::cleaned)) {
                channel.joinCleaned(job->frame, job->state.samples);
                job->stage = FrameJob::Stage::free;
            }
        }
        if (channelSettings_.analyseOnly) return nullptr;
        return writeReady(false);
    }

    // Writes every whole block that all channels have ready (at the end, the rest too). In
    // replace mode nothing at or beyond the next read's position is written: those samples are
    // still to be read.
    const char* writeReady(bool atEnd) {
        VstOfflineTask& output = *settings_.output;
        std::int64_t ready = layout().length;
        for (ChannelRun& channel : channels_) ready = std::min(ready, channel.output().end());
        if (!atEnd) {
            ready = std::min(ready, static_cast<std::int64_t>(settings_.source->readPosition - settings_.firstPosition));
            // Nor at or beyond a frame still to be read again: where frames are shorter than
            // twice their shared samples, a final frame's cross-fade reaches into the next ones.
            ready = std::min(ready, rereadFloor_);
            for (const ChannelRun::HandBack& frames : pendingHandBacks_) {
                if (frames.end > frames.first) ready = std::min(ready, layout().frameStart(frames.first));
            }
            for (const ChannelRun& channel : channels_) ready = std::min(ready, channel.analysedFrontier());
        }
        const std::int32_t block = settings_.writeBlock;
        while (written_ < ready && (atEnd || ready - written_ >= block)) {
            const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(block, ready - written_));
            if (!channelArraysPresent(output.outputBuffer, settings_.channels)) return "Hushmark: the host withdrew the output buffer";
            float** arrays = channelArrays(output.outputBuffer);
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                const std::span<float> samples(arrays[ch], static_cast<std::size_t>(count));
                channels_[static_cast<std::size_t>(ch)].output().pop(samples);
                // The analysis takes the output as it is written.
                analysis_.addOutput(ch, written_, samples);
            }
            // One write per channel and block, as hosts have always received them; every call
            // carries the whole block of every channel.
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                if (!channelArraysPresent(output.outputBuffer, settings_.channels)) {
                    return "Hushmark: the host withdrew the output buffer";
                }
                output.writeCount = count;
                output.writePosition = settings_.outputBase + static_cast<double>(written_);
                if (!host_.offlineWrite(&output, kVstOfflineAudio)) return "Hushmark: the host refused to write";
            }
            written_ += count;
            doneWork_ += count;
            updateProgress();
        }
        return nullptr;
    }

    AudioEffectX& host_;
    const NoiseEngine& engine_;
    RunAnalysis& analysis_;
    RunSettings settings_;
    ChannelRunSettings channelSettings_;
    hushmark::FrameWorkspace workspace_;  // the engine's, from frame to frame
    std::vector<ChannelRun> channels_;
    std::vector<std::vector<float>> reread_;  // a frame read again, per channel that takes it
    std::vector<ChannelRun::HandBack> asked_; // the frames each of those channels takes
    // The threaded run: the slots (the regular ones first, then those for hand-backs), the
    // tasks just collected, the frames each channel has still to hand back, the pool while it
    // runs.
    std::vector<FrameJob> jobs_;
    std::size_t regularJobs_ = 0;
    std::vector<hushmark::PoolTask*> done_;
    std::vector<FrameJob*> rowJobs_;
    std::vector<ChannelRun::HandBack> pendingHandBacks_;
    bool startedHandBack_ = false;
    WorkerPool* pool_ = nullptr;
    std::int64_t written_ = 0;
    std::int64_t rereadFloor_ = INT64_MAX;  // the next frame handBack reads again
    double plannedWork_ = 0.0;
    double doneWork_ = 0.0;
    double progress_ = 0.0;
};

// Why the run did not happen or ended, in the source task's outputText, where there is a task.
void tellHost(VstOfflineTask* tasks, VstInt32 count, const char* reason) {
    if (tasks != nullptr && count >= 1) vstStringCopy(tasks[0].outputText, reason, sizeof tasks[0].outputText);
}

// Holds the effect's in-progress flag for the length of one run.
class RunInProgress {
public:
    explicit RunInProgress(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
    ~RunInProgress() {
        if (taken_) flag_ = false;
    }
    RunInProgress(const RunInProgress&) = delete;
    RunInProgress& operator=(const RunInProgress&) = delete;
    bool taken() const { return taken_; }

private:
    std::atomic<bool>& flag_;
    const bool taken_;
};

}  // namespace

bool DenoiseEffect::offlineRun(VstOfflineTask* tasks, VstInt32 count) {
    const RunInProgress inProgress(runInProgress);
    if (!inProgress.taken()) {
        tellHost(tasks, count, "Hushmark: a run of this effect is already in progress");
        return false;
    }
    try {
        RunSettings settings;
        if (const std::string reason = checkRun(*this, runOptions, tasks, count, settings); !reason.empty()) {
            tellHost(tasks, count, reason.c_str());
            return false;
        }
        settings.source->readPosition = settings.firstPosition;
        vstStringCopy(settings.output->progressText, "Hushmark", sizeof settings.output->progressText);
        settings.output->writePosition = 0.0;
        hushmark::RunFacts facts;
        facts.channelCount = settings.channels;
        facts.sampleRate = settings.sampleRate;
        facts.firstSample = static_cast<std::int64_t>(settings.firstPosition);
        facts.layout = settings.layout;
        facts.threshold = settings.threshold;
        facts.segmentLength = settings.segmentLength;
        facts.segmentOverlap = settings.segmentOverlap;
        facts.keepMargins = (runOptions.flags & ZEL_RUN_KEEP_MARGINS) != 0;
        facts.runFlags = runOptions.flags;
        analysis.beginRun(facts);
        OfflineJob job(*this, engine, settings, analysis, runOptions);
        if (const char* failure = job.run()) {
            tellHost(tasks, count, failure);
            analysis.failRun();
            return false;
        }
        analysis.completeRun();
        return true;
    } catch (...) {
        // Exhausted memory or anything else: the job's owners have released what it held. The
        // host learns why from the source task's text; the copy allocates nothing.
        analysis.failRun();
        const char* reason = kNotEnoughMemory;
        try {
            throw;
        } catch (const std::bad_alloc&) {
        } catch (const hushmark::SpilledOutputLost&) {
            reason = "Hushmark: the output kept in a temporary file could not be read back";
        } catch (...) {
            reason = "Hushmark: the run failed";
        }
        tellHost(tasks, count, reason);
        return false;
    }
}
