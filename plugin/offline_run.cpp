// DenoiseEffect::offlineRun: one whole offline job inside the host's call.
//
// The run checks its parameters and the host's task records once, before it reads or allocates
// anything, then reads the source in the host's block size, never across a frame's end. Every
// channel is cut into frames that share 960 samples with their neighbours: after each frame
// boundary the read position steps back 960 samples, and all channels take their samples from
// the same blocks. A full frame goes to the frame processor at once; frames that met no noise
// profile yet are deferred and handed back, in order, when the frame after the first
// profile-making frame completes. The frames are cross-faded into one channel of the job's
// length and written back through the host in blocks of the output task's buffer size, one
// write per channel and block.
//
// Memory: a frame's spectra are released as soon as the frame processor returns, its profile
// and estimate once its successor has taken a copy, and its samples as soon as it has been
// folded into the assembled channel, which happens when its successor is processed. The job
// therefore holds the audio about once, plus a few frames, whatever the audio. A deferred
// frame keeps neither its spectra (about 2 MB per frame and channel, which would exhaust a
// 32-bit host's address space within a quarter of an hour of audio without a noise-only
// segment) nor a buffer of its own: its input waits at its own positions of the assembled
// channel. When it is handed back its input is taken out again and it goes in as a pending frame
// with the channel's profile, so the frame processor analyses it again; the analysis depends on
// the samples alone, so the result is the one the kept spectra would give. Deferred frames are
// always the first frames of a channel (once a profile exists no frame is deferred), so no fold
// has written over them.
//
// Failures: invalid parameters or task records write nothing and answer false with a reason in
// the source task's outputText; a failed or inconsistent read, a withdrawn buffer, an allocation
// failure or any other exception ends the run with false. Everything the run holds is released
// by its owners on every path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "plugin/denoise_effect.h"
#include "plugin/frame_assembly.h"
#include "plugin/run_analysis.h"

namespace {

using hushmark::BandEdges;
using hushmark::BandShapeTable;
using hushmark::ChannelAssembly;
using hushmark::ChannelNoiseState;
using hushmark::FrameLayout;
using hushmark::kFrameDeferred;
using hushmark::kFrameOverlap;
using hushmark::kFrameProcessed;
using hushmark::NoiseEngine;
using hushmark::RowTable;
using hushmark::RunAnalysis;
using hushmark::RunOptions;

constexpr std::int32_t kMinSegmentLength = 2;
constexpr std::int32_t kMaxSegmentLength = 65536;
constexpr double kMaxSamples = 2147483647.0;  // lengths and positions fit a 32-bit count

// One frame of one channel: the frame processor's state and the frame's sample count.
struct FrameRecord {
    ChannelNoiseState state;
    std::int32_t sampleCount = 0;
};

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

// Checks the parameters and the task records. Answers null and fills settings when the job can
// run, or a short reason why it cannot. Reads only; allocates nothing.
const char* checkRun(DenoiseEffect& effect, VstOfflineTask* tasks, VstInt32 count, RunSettings& settings) {
    if (tasks == nullptr || count < 1) return "Hushmark: no offline task";
    VstOfflineTask& source = tasks[0];

    // The mode comes from the same truncation that offlineNotify and offlinePrepare use, so the
    // run writes where the host was told it would.
    const float replace = effect.getParameter(kReplaceInput);
    if (!(replace > -1.0f && replace < 2.0f)) return "Hushmark: \"Replace input file\" must be 0 or 1";
    const bool replaceMode = static_cast<std::int32_t>(replace) == 1;
    if (!replaceMode && count < 2) return "Hushmark: a new file needs an output task";
    VstOfflineTask& output = replaceMode ? tasks[0] : tasks[1];

    const std::int32_t channels = source.numSourceChannels;
    if (channels < 1) return "Hushmark: the file has no channels";
    if (!(std::isfinite(source.sourceSampleRate) && source.sourceSampleRate > 0.0)) {
        return "Hushmark: invalid sample rate";
    }
    if (source.sizeInputBuffer < 1 || output.sizeOutputBuffer < 1) return "Hushmark: buffer sizes must be positive";
    if (!channelArraysPresent(source.inputBuffer, channels)) return "Hushmark: missing input buffer";
    if (!channelArraysPresent(output.outputBuffer, channels)) return "Hushmark: missing output buffer";

    const double first = source.positionToProcessFrom;
    const double toProcess = source.numFramesToProcess;
    const double fileLength = source.numFramesInSourceFile;
    if (!isSampleCount(first) || !isSampleCount(toProcess) || !isSampleCount(fileLength) ||
        first + toProcess > fileLength) {
        return "Hushmark: the selection lies outside the file";
    }
    const auto length = static_cast<std::int32_t>(toProcess);

    const float threshold = effect.getParameter(kDetectionThreshold);
    if (!std::isfinite(threshold)) return "Hushmark: Detection Threshold must be a finite number";

    const double segment = effect.getParameter(kSegmentLength);
    if (!(segment >= kMinSegmentLength && segment < kMaxSegmentLength + 1.0)) {
        return "Hushmark: Segment Length must be 2 to 65536";
    }
    const auto segmentLength = static_cast<std::int32_t>(segment);
    const double overlap = effect.getParameter(kSegmentOverlap);
    if (!(overlap > -1.0 && std::trunc(overlap) < segmentLength)) {
        return "Hushmark: Segment Overlap must be 0 to below Segment Length";
    }

    double frame = std::trunc(static_cast<double>(effect.getParameter(kFrameLength)));
    if (frame > toProcess) frame = std::trunc(toProcess);
    if (!(frame == std::trunc(toProcess) || frame > kFrameOverlap)) {
        return "Hushmark: Frame Length must exceed 960 samples";
    }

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
    return nullptr;
}

template <typename T>
void release(std::vector<T>& buffer) {
    std::vector<T>().swap(buffer);
}

void releaseSpectra(ChannelNoiseState& state) {
    state.magnitudes = RowTable();
    state.phases = RowTable();
    release(state.noiseFlags);
}

void releaseProfileAndEstimate(ChannelNoiseState& state) {
    release(state.profile);
    release(state.smoothedNoise);
    release(state.detailRatio);
    release(state.meanNoise);
}

// The first count floats of source, as a new array of exactly count floats: the frame processor
// takes a profile of any other length for none.
void copyHalfSpectrum(std::vector<float>& target, const std::vector<float>& source, std::int32_t count) {
    const auto n = std::min(static_cast<std::size_t>(std::max<std::int32_t>(count, 0)), source.size());
    target.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
}

class OfflineJob {
public:
    OfflineJob(AudioEffectX& host, const NoiseEngine& engine, const RunSettings& settings, RunAnalysis& analysis,
               const RunOptions& options)
        : host_(host), engine_(engine), settings_(settings), analysis_(analysis),
          analyseOnly_((options.flags & ZEL_RUN_ANALYSE_ONLY) != 0),
          keepMargins_((options.flags & ZEL_RUN_KEEP_MARGINS) != 0) {
        const double rate = settings.sampleRate;
        bandEdges_.edges = {static_cast<float>(50.0 / rate), static_cast<float>(8000.0 / rate),
                            static_cast<float>(16000.0 / rate)};
        bandShapes_.rows = {{{3.0f, 2.0f, 2.0f, 4.0f}, {3.0f, 2.0f, 3.0f, 5.0f}}};
        const FrameLayout& layout = settings.layout;
        channels_.reserve(static_cast<std::size_t>(settings.channels));
        for (std::int32_t ch = 0; ch < settings.channels; ++ch) {
            channels_.emplace_back(layout);
        }
        for (Channel& channel : channels_) {
            channel.frames.resize(static_cast<std::size_t>(layout.frameCount));
            setUp(channel, 0);
        }
    }

    bool run() { return readAll() && (analyseOnly_ || writeAll()); }

private:
    struct Channel {
        explicit Channel(const FrameLayout& layout) : assembly(layout) {}
        std::vector<FrameRecord> frames;
        std::int32_t frameIndex = 0;  // the frame being filled
        std::int32_t fill = 0;        // samples already in it
        std::int32_t nextFold = 0;    // frames before it are in the assembly and released
        ChannelAssembly assembly;
        std::int32_t firstProfileFrame = -1;  // analyse-only runs: the first frame with a profile
        ChannelNoiseState carry;              // analyse-only runs: the channel's profile
    };

    const FrameLayout& layout() const { return settings_.layout; }
    std::int32_t channelIndex(const Channel& channel) const {
        return static_cast<std::int32_t>(&channel - channels_.data());
    }

    // A record before its first sample arrives: status pending, no profile, room for its input.
    // Its profile and estimate arrays are filled when the previous frame hands them over; the
    // frame processor reads them only then (a frame without a profile gets its own or is
    // deferred), so nothing is allocated for them before.
    void setUp(Channel& channel, std::int32_t k) {
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        record.sampleCount = layout().frameSampleCount(k);
        record.state.status = hushmark::kFramePending;
        record.state.profileValid = 0;
        record.state.samples.assign(static_cast<std::size_t>(record.sampleCount), 0.0f);
    }

    // Analysis of a pending frame; on its first pass (record) the analysis keeps what it found.
    void analyse(std::int32_t ch, std::int32_t k, bool recordIt) {
        Channel& channel = channels_[static_cast<std::size_t>(ch)];
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        std::span<float> margins;
        if (recordIt && keepMargins_) {
            const std::int32_t hop = settings_.segmentLength - settings_.segmentOverlap;
            const auto most = static_cast<std::size_t>(record.sampleCount / hop + 2);
            margins_.resize(most);
            margins = margins_;
        }
        engine_.analyseFrame(record.state, record.sampleCount, settings_.segmentLength, settings_.segmentOverlap,
                             settings_.threshold, margins);
        if (!recordIt) return;
        const bool waits = record.state.anyNoise != 1 && record.state.profileValid != 1;
        const auto segments = static_cast<std::size_t>(record.state.segmentCount);
        analysis_.addFrame(ch, k, record.state, record.state.samples, waits,
                           keepMargins_ ? std::span<const float>(margins.first(segments)) : std::span<const float>());
    }

    void process(std::int32_t ch, std::int32_t k, bool firstPass) {
        Channel& channel = channels_[static_cast<std::size_t>(ch)];
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        analyse(ch, k, firstPass);
        engine_.cleanFrame(record.state, record.sampleCount, bandEdges_, bandShapes_, settings_.segmentLength,
                           settings_.segmentOverlap);
        releaseSpectra(record.state);
        if (record.state.status == kFrameDeferred) {
            channel.assembly.stage(k, record.state.samples);
            release(record.state.samples);
            releaseProfileAndEstimate(record.state);
        }
    }

    static void handOver(ChannelNoiseState& target, const ChannelNoiseState& from) {
        const std::int32_t half = from.fftSize / 2;
        copyHalfSpectrum(target.profile, from.profile, half);
        copyHalfSpectrum(target.smoothedNoise, from.smoothedNoise, half);
        copyHalfSpectrum(target.detailRatio, from.detailRatio, half);
        copyHalfSpectrum(target.meanNoise, from.meanNoise, half);
    }

    // Frame k of channel ch has received its last sample.
    void complete(std::int32_t ch) {
        Channel& channel = channels_[static_cast<std::size_t>(ch)];
        const std::int32_t k = channel.frameIndex;
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        if (analyseOnly_) {
            analyseOnly(ch, k);
        } else {
            cleanInOrder(ch, k);
        }
        channel.fill = 0;
        if (k + 1 < layout().frameCount) setUp(channel, k + 1);
        channel.frameIndex = k + 1;
        if (ch == 0 && k + 1 < layout().frameCount) {
            settings_.source->readPosition -= kFrameOverlap;
        }
        if (!analyseOnly_) foldFinished(channel);
        (void)record;
    }

    // An analyse-only run: the frame's analysis, and the profile update of a frame with noise.
    void analyseOnly(std::int32_t ch, std::int32_t k) {
        Channel& channel = channels_[static_cast<std::size_t>(ch)];
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        record.state.profileValid = channel.carry.profileValid;
        analyse(ch, k, true);
        if (record.state.anyNoise == 1) {
            record.state.profile = std::move(channel.carry.profile);
            engine_.updateProfile(record.state);
            channel.carry.profile = std::move(record.state.profile);
            channel.carry.profileValid = 1;
            if (channel.firstProfileFrame < 0) channel.firstProfileFrame = k;
        }
        if (k + 1 == layout().frameCount) {
            analysis_.setProfile(ch, channel.carry.profile, record.state.fftSize, channel.carry.profileValid == 1);
        }
        record.state = ChannelNoiseState();
    }

    void cleanInOrder(std::int32_t ch, std::int32_t k) {
        Channel& channel = channels_[static_cast<std::size_t>(ch)];
        FrameRecord& record = channel.frames[static_cast<std::size_t>(k)];
        if (k > 0) {
            FrameRecord& previous = channel.frames[static_cast<std::size_t>(k - 1)];
            record.state.profileValid = previous.state.profileValid;
            if (previous.state.profileValid == 1) {
                handOver(record.state, previous.state);
                // Deferred frames come back, in order, with the profile that now exists. Each
                // one is folded as soon as no frame still waiting needs the positions it writes.
                for (std::int32_t m = channel.nextFold; m < k; ++m) {
                    FrameRecord& deferred = channel.frames[static_cast<std::size_t>(m)];
                    if (deferred.state.status != kFrameDeferred) continue;
                    deferred.state.samples = channel.assembly.staged(m);
                    deferred.state.status = hushmark::kFramePending;  // analysed again, see above
                    deferred.state.profileValid = 1;
                    handOver(deferred.state, previous.state);
                    process(ch, m, false);
                    releaseProfileAndEstimate(deferred.state);
                    foldFinished(channel);
                }
            }
            if (previous.state.status == kFrameProcessed) releaseProfileAndEstimate(previous.state);
        }
        process(ch, k, true);
        if (k + 1 == layout().frameCount) {
            analysis_.setProfile(ch, record.state.profile, record.state.fftSize, record.state.profileValid == 1);
        }
    }

    // Folds every frame, in order, whose own samples and whose successor's are final, as long
    // as its fold writes nothing where a later frame's input still waits staged.
    void foldFinished(Channel& channel) {
        const std::int32_t frameCount = layout().frameCount;
        while (channel.nextFold + 1 < frameCount) {
            const std::int32_t p = channel.nextFold;
            if (channel.frames[static_cast<std::size_t>(p)].state.status != kFrameProcessed) return;
            if (channel.frames[static_cast<std::size_t>(p + 1)].state.status != kFrameProcessed) return;
            const std::int64_t end = layout().frameStart(p) + layout().frameSampleCount(p);
            for (std::int32_t m = p + 2; m < frameCount && layout().frameStart(m) < end; ++m) {
                if (channel.frames[static_cast<std::size_t>(m)].state.status == kFrameDeferred) return;
            }
            foldNext(channel);
        }
        // The last frame has no successor to wait for.
        if (channel.nextFold + 1 == frameCount &&
            channel.frames[static_cast<std::size_t>(channel.nextFold)].state.status == kFrameProcessed) {
            foldNext(channel);
        }
    }

    // The samples of frame p for the fold: its staged input while it is deferred.
    std::span<const float> foldSamples(const Channel& channel, std::int32_t p) const {
        const FrameRecord& record = channel.frames[static_cast<std::size_t>(p)];
        if (record.state.status == kFrameDeferred) return channel.assembly.stagedSpan(p);
        return record.state.samples;
    }

    void foldNext(Channel& channel) {
        const std::int32_t p = channel.nextFold;
        FrameRecord& record = channel.frames[static_cast<std::size_t>(p)];
        std::span<const float> next;
        if (p + 1 < layout().frameCount) next = foldSamples(channel, p + 1);
        channel.assembly.fold(p, foldSamples(channel, p), next);
        // Every position the frame owns is now final.
        const std::int64_t owned = RunAnalysis::ownedBegin(layout(), p);
        analysis_.addOutput(channelIndex(channel), p,
                            channel.assembly.samples().subspan(static_cast<std::size_t>(owned),
                                                               static_cast<std::size_t>(RunAnalysis::ownedEnd(layout(), p) - owned)));
        release(record.state.samples);
        releaseSpectra(record.state);
        releaseProfileAndEstimate(record.state);
        channel.nextFold = p + 1;
    }

    bool readAll() {
        VstOfflineTask& source = *settings_.source;
        const double end = settings_.firstPosition + layout().length;
        double remaining = settings_.framesToProcess;
        while (remaining > 0.0) {
            Channel& first = channels_.front();
            if (first.frameIndex >= layout().frameCount) return false;  // nothing left to fill
            source.progress = 1.0 - remaining / settings_.framesToProcess;
            const FrameRecord& current = first.frames[static_cast<std::size_t>(first.frameIndex)];
            const std::int32_t missing = current.sampleCount - first.fill;
            const double wanted = std::min({std::trunc(remaining), static_cast<double>(settings_.readBlock),
                                            static_cast<double>(missing)});
            const auto readCount = static_cast<std::int32_t>(wanted);
            if (readCount < 1) return false;
            source.readCount = readCount;
            const double position = source.readPosition;
            if (!host_.offlineRead(&source, kVstOfflineAudio, true)) return false;
            // A host that keeps the position, moves it by another amount or changes the count
            // would make the run loop forever or take samples from the wrong place.
            if (source.readCount != readCount || source.readPosition != position + readCount) return false;
            if (!channelArraysPresent(source.inputBuffer, settings_.channels)) return false;
            float** input = channelArrays(source.inputBuffer);
            // The block ends at or before the end of the current frame, the same one in every
            // channel, so a frame completes only on a block's last sample; channel 0 first.
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                Channel& channel = channels_[static_cast<std::size_t>(ch)];
                FrameRecord& record = channel.frames[static_cast<std::size_t>(channel.frameIndex)];
                std::copy_n(input[ch], readCount, record.state.samples.begin() + channel.fill);
                channel.fill += readCount;
                if (channel.fill == record.sampleCount) complete(ch);
            }
            remaining = end - source.readPosition;
        }
        if (layout().length > 0 && channels_.front().frameIndex != layout().frameCount) return false;
        for (Channel& channel : channels_) {
            const std::int32_t ch = channelIndex(channel);
            if (analyseOnly_) {
                // The waiting frames are handed back when the frame after the first profile-making
                // one completes: without such a frame they stay as they went in.
                const std::int32_t first = channel.firstProfileFrame;
                if (first >= 0 && first + 1 < layout().frameCount) continue;
                for (std::int32_t k = 0; k < layout().frameCount && (first < 0 || k < first); ++k) {
                    analysis_.markUncleaned(ch, k);
                }
                continue;
            }
            for (std::int32_t k = channel.nextFold; k < layout().frameCount; ++k) {
                if (channel.frames[static_cast<std::size_t>(k)].state.status == kFrameDeferred) {
                    analysis_.markUncleaned(ch, k);
                }
            }
            // Frames still deferred give their input samples, folded in place.
            while (channel.nextFold < layout().frameCount) foldNext(channel);
        }
        return true;
    }

    bool writeAll() {
        VstOfflineTask& output = *settings_.output;
        const std::int32_t block = settings_.writeBlock;
        const std::int32_t length = layout().length;
        output.writePosition = 0.0;
        output.writeCount = block;
        std::int32_t count = 0;
        for (std::int32_t start = 0; start < length; start += count) {
            count = std::min(block, length - start);
            // Each channel is flushed on its own; the host writes at writePosition, so the last
            // call of a block carries the new samples of every channel.
            for (std::int32_t ch = 0; ch < settings_.channels; ++ch) {
                if (!channelArraysPresent(output.outputBuffer, settings_.channels)) return false;
                const std::span<const float> channel = channels_[static_cast<std::size_t>(ch)].assembly.samples();
                std::copy_n(channel.begin() + start, count, channelArrays(output.outputBuffer)[ch]);
                output.writeCount = count;
                output.writePosition = settings_.outputBase + start;
                host_.offlineWrite(&output, kVstOfflineAudio);  // a refused block does not stop the others
            }
        }
        return true;
    }

    AudioEffectX& host_;
    const NoiseEngine& engine_;
    RunSettings settings_;
    RunAnalysis& analysis_;
    const bool analyseOnly_;
    const bool keepMargins_;
    std::vector<float> margins_;  // one frame's margins, when the run keeps them
    BandEdges bandEdges_;
    BandShapeTable bandShapes_;
    std::vector<Channel> channels_;
};

}  // namespace

bool DenoiseEffect::offlineRun(VstOfflineTask* tasks, VstInt32 count) {
    try {
        RunSettings settings;
        if (const char* reason = checkRun(*this, tasks, count, settings)) {
            if (tasks != nullptr && count >= 1) vstStringCopy(tasks[0].outputText, reason, sizeof tasks[0].outputText);
            return false;
        }
        settings.source->readPosition = settings.firstPosition;
        vstStringCopy(settings.output->progressText, "Hushmark", sizeof settings.output->progressText);
        settings.output->writePosition = 0.0;
        runFrameLength = settings.layout.frameLength;
        hushmark::RunFacts facts;
        facts.channelCount = settings.channels;
        facts.sampleRate = settings.sampleRate;
        facts.firstSample = static_cast<std::int64_t>(settings.firstPosition);
        facts.layout = settings.layout;
        facts.threshold = settings.threshold;
        facts.segmentLength = settings.segmentLength;
        facts.segmentOverlap = settings.segmentOverlap;
        facts.keepMargins = (runOptions.flags & ZEL_RUN_KEEP_MARGINS) != 0;
        analysis.beginRun(facts);
        OfflineJob job(*this, engine, settings, analysis, runOptions);
        if (!job.run()) {
            analysis.failRun();
            return false;
        }
        analysis.completeRun();
        return true;
    } catch (...) {
        // Exhausted memory or anything else: the job's owners have released what it held.
        analysis.failRun();
        return false;
    }
}
