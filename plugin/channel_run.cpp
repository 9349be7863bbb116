// One channel's run: frames analysed, cleaned in order or left waiting, handed back, joined.
// Cost: one analysis and one cleaning per frame, one more analysis per frame handed back; the
// joins copy every output sample once into the queue.
#include "plugin/channel_run.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

namespace hushmark {

// ---- OutputQueue ----

std::vector<float> OutputQueue::freshChunk() {
    if (spare_.empty()) return std::vector<float>(kChunk);
    std::vector<float> chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
}

void OutputQueue::spillLastChunk() {
    // Only a full chunk behind the front one: the front is being written out, the last one filled.
    Chunk& last = chunks_.back();
    if (!spill_.write(spillEnd_, last.samples.data(), kChunk)) return;  // it stays in memory
    last.spilledAt = spillEnd_;
    spillEnd_ += static_cast<std::int64_t>(kChunk * sizeof(float));
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(last.samples));
    last.samples = std::vector<float>();
    ++spilled_;
}

void OutputQueue::loadFrontChunk() {
    Chunk& front = chunks_.front();
    if (front.spilledAt < 0) return;
    std::vector<float> samples = freshChunk();
    if (!spill_.read(front.spilledAt, samples.data(), kChunk)) {
        throw SpilledOutputLost("output chunk unreadable");
    }
    front.samples = std::move(samples);
    front.spilledAt = -1;
    if (--spilled_ == 0) {
        // Every chunk is back: the file's space is used again from its start.
        spillEnd_ = 0;
        spill_.release();
    }
}

void OutputQueue::push(std::span<const float> samples) {
    std::size_t done = 0;
    while (done < samples.size()) {
        const std::size_t tail = head_ + size_;
        if (tail / kChunk == chunks_.size()) {
            // The last chunk is full (or there is none): past the memory's share it goes to the
            // file, in file order behind the chunks there.
            if (chunks_.size() >= 2 && chunksInMemory() >= memoryChunks_) spillLastChunk();
            chunks_.push_back(Chunk{freshChunk(), -1});
        }
        const std::size_t offset = tail % kChunk;
        const std::size_t n = std::min(kChunk - offset, samples.size() - done);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(done), n,
                    chunks_[tail / kChunk].samples.begin() + static_cast<std::ptrdiff_t>(offset));
        done += n;
        size_ += n;
    }
}

void OutputQueue::pop(std::span<float> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        loadFrontChunk();
        const std::size_t n = std::min(kChunk - head_, out.size() - done);
        std::copy_n(chunks_.front().samples.begin() + static_cast<std::ptrdiff_t>(head_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
        head_ += n;
        size_ -= n;
        if (head_ == kChunk) {
            // Emptied chunks are kept for the next pushes, up to a few frames' worth (the
            // threaded run joins several frames at once); more would only hold memory.
            if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunks_.front().samples));
            chunks_.pop_front();
            head_ = 0;
        }
    }
    begin_ += static_cast<std::int64_t>(out.size());
}

// ---- ChannelRun ----

ChannelRun::ChannelRun(std::int32_t channel, const ChannelRunSettings& settings, const NoiseEngine& engine,
                       RunAnalysis& analysis, FrameWorkspace& workspace)
    : channel_(channel), settings_(settings), engine_(engine), analysis_(analysis), workspace_(workspace),
      states_(static_cast<std::size_t>(settings.layout.frameCount), FrameState::unread) {
    // The threaded run reads frames into their own states, not into this buffer.
    if (!settings.threaded) filling_.resize(static_cast<std::size_t>(std::max(settings.layout.frameSampleCount(0), 0)));
    if (settings.keepMargins) {
        const std::int32_t hop = settings.segmentLength - settings.segmentOverlap;
        margins_.resize(static_cast<std::size_t>(settings.layout.frameLength / hop + 2));
    }
}

void ChannelRun::enter(std::int32_t k, FrameState from, FrameState to) {
    FrameState& state = states_.at(static_cast<std::size_t>(k));
    // A step the state machine does not have is a fault of the run: it ends the run.
    if (state != from) throw std::logic_error("frame state");
    state = to;
}

std::int32_t ChannelRun::waitingEnd() const {
    const auto from = states_.begin() + silentLead_;
    const auto end = std::find_if(from, states_.end(), [](FrameState s) { return s != FrameState::waiting; });
    return static_cast<std::int32_t>(end - states_.begin());
}

bool ChannelRun::leadsInSilence(std::int32_t k, std::span<const float> input) {
    // Only while nothing waits and no profile exists: the waiting frames stay one run of frames
    // after the lead, and every later frame is cleaned or waits as before.
    if (settings_.analyseOnly || k != silentLead_ || firstProfile_ >= 0) return false;
    const bool silent = std::all_of(input.begin(), input.end(), [](float x) { return std::bit_cast<std::uint32_t>(x) == 0u; });
    return silent && cleaningKeepsSilence(static_cast<std::int32_t>(input.size()));
}

bool ChannelRun::cleaningKeepsSilence(std::int32_t n) {
    for (const auto& [length, keeps] : silenceKept_) {
        if (length == n) return keeps;
    }
    // A silent frame's attenuated magnitudes are 0 with any estimate and without one, so its
    // cleaning without one is its cleaning with any: analysed and attenuated as a hand-back is.
    ChannelNoiseState silent;
    silent.samples.assign(static_cast<std::size_t>(n), 0.0f);
    silent.status = kFramePending;
    engine_.analyseFrame(silent, n, settings_.segmentLength, settings_.segmentOverlap, settings_.threshold, workspace_);
    engine_.attenuateFrame(silent, n, settings_.bandEdges, settings_.bandShapes, settings_.segmentLength,
                           settings_.segmentOverlap, workspace_);
    const bool keeps = static_cast<std::int32_t>(silent.samples.size()) >= n &&
                       std::all_of(silent.samples.begin(), silent.samples.begin() + n,
                                   [](float x) { return std::bit_cast<std::uint32_t>(x) == 0u; });
    silenceKept_.emplace_back(n, keeps);
    return keeps;
}

std::int64_t ChannelRun::analysedFrontier() const {
    const FrameLayout& layout = settings_.layout;
    return frame_ >= layout.frameCount ? layout.length : RunAnalysis::ownedBegin(layout, frame_);
}

std::span<float> ChannelRun::room() {
    return std::span<float>(filling_).subspan(static_cast<std::size_t>(fill_));
}

bool ChannelRun::frameFull() const {
    return frame_ < settings_.layout.frameCount && fill_ == settings_.layout.frameSampleCount(frame_);
}

ChannelRun::HandBack ChannelRun::complete() {
    const FrameLayout& layout = settings_.layout;
    const std::int32_t k = frame_;
    const std::int32_t n = layout.frameSampleCount(k);
    HandBack handBack;

    // Analysis: the frame's input goes into the engine's state, which still carries the
    // channel's profile and estimate from the frame before.
    work_.samples.swap(filling_);
    work_.status = kFramePending;
    // An analyse-only run needs no phases: they serve the attenuation alone.
    engine_.analyseFrame(work_, n, settings_.segmentLength, settings_.segmentOverlap, settings_.threshold, workspace_,
                         margins_, !settings_.analyseOnly);
    const bool waits = work_.anyNoise != 1 && work_.profileValid != 1;
    const auto segments = static_cast<std::size_t>(work_.segmentCount);
    analysis_.addFrame(channel_, k, work_, work_.samples, waits,
                       settings_.keepMargins ? std::span<const float>(margins_).first(segments) : std::span<const float>());

    if (settings_.analyseOnly) {
        // The profile as the full run would make it; nothing is cleaned.
        if (work_.anyNoise == 1) {
            engine_.updateProfile(work_, workspace_);
            if (firstProfile_ < 0) firstProfile_ = k;
        }
        enter(k, FrameState::unread, FrameState::joined);
        filling_.swap(work_.samples);
    } else if (waits && leadsInSilence(k, std::span<const float>(work_.samples).first(static_cast<std::size_t>(n)))) {
        enter(k, FrameState::unread, FrameState::final);
        becomeFinal(k, std::span<const float>(work_.samples).first(static_cast<std::size_t>(n)));
        ++silentLead_;
        filling_.swap(work_.samples);
    } else if (waits) {
        enter(k, FrameState::unread, FrameState::waiting);
        filling_.swap(work_.samples);  // its input is read again when it is handed back
    } else {
        engine_.cleanFrame(work_, n, settings_.bandEdges, settings_.bandShapes, settings_.segmentLength,
                           settings_.segmentOverlap, workspace_);
        std::vector<float> cleaned = std::move(work_.samples);
        enter(k, FrameState::unread, FrameState::final);
        if (firstProfile_ < 0) firstProfile_ = k;
        const std::int32_t waiting = k == firstProfile_ ? waitingEnd() : silentLead_;
        if (waiting > silentLead_) {
            // The frames before it come back now, in order, with the profile it made; only if
            // a frame follows it are they cleaned (a profile first made by the last frame
            // leaves them as they went in). It is joined after them.
            held_ = std::move(cleaned);
            heldFrame_ = k;
            handBack = {silentLead_, waiting, k + 1 < layout.frameCount};
        } else {
            becomeFinal(k, cleaned);
            recycle(std::move(cleaned));
        }
    }

    ++frame_;
    fill_ = 0;
    if (frame_ < layout.frameCount) filling_.resize(static_cast<std::size_t>(layout.frameSampleCount(frame_)));
    return handBack;
}

void ChannelRun::handBack(std::int32_t m, std::span<const float> input, bool clean) {
    const std::int32_t n = settings_.layout.frameSampleCount(m);
    enter(m, FrameState::waiting, FrameState::final);
    if (clean) {
        // Analysed again from its input (the analysis depends on the samples alone, so it finds
        // what the first pass found) and cleaned with the profile the state now carries.
        work_.samples.assign(input.begin(), input.begin() + n);
        work_.status = kFramePending;
        engine_.analyseFrame(work_, n, settings_.segmentLength, settings_.segmentOverlap, settings_.threshold,
                             workspace_);
        engine_.cleanFrame(work_, n, settings_.bandEdges, settings_.bandShapes, settings_.segmentLength,
                           settings_.segmentOverlap, workspace_);
        becomeFinal(m, work_.samples);
    } else {
        analysis_.markUncleaned(channel_, m);
        work_.samples.assign(input.begin(), input.begin() + n);  // in a buffer that is reused
        becomeFinal(m, work_.samples);
    }
    if (m + 1 == heldFrame_) {
        becomeFinal(heldFrame_, held_);
        recycle(std::move(held_));
        heldFrame_ = -1;
        held_ = std::vector<float>();
    }
}

ChannelRun::HandBack ChannelRun::stillWaiting() const {
    const std::int32_t waiting = settings_.analyseOnly ? silentLead_ : waitingEnd();
    if (waiting == silentLead_) return {};
    return {silentLead_, waiting, false};
}

void ChannelRun::finish() {
    const std::int32_t frameCount = settings_.layout.frameCount;
    if (settings_.analyseOnly && (firstProfile_ < 0 || firstProfile_ + 1 == frameCount)) {
        // A full run would hand the waiting frames back only if a frame followed the first
        // profile-making one; without one they stay as they went in.
        const std::int32_t end = firstProfile_ < 0 ? frameCount : firstProfile_;
        for (std::int32_t k = 0; k < end; ++k) analysis_.markUncleaned(channel_, k);
    }
    if (!settings_.analyseOnly && (firstProfile_ < 0 || firstProfile_ + 1 == frameCount)) {
        // The silent lead came out as it went in, as the waiting frames after it did.
        for (std::int32_t k = 0; k < silentLead_; ++k) analysis_.markUncleaned(channel_, k);
    }
    analysis_.setProfile(channel_, work_.profile, work_.fftSize, work_.profileValid == 1);
}

void ChannelRun::emit(std::int64_t position, std::span<const float> samples) {
    if (samples.empty()) return;
    // The output grows in file order without gaps; anything else is a fault of the run.
    if (position != output_.end()) throw std::logic_error("output out of order");
    output_.push(samples);
}

// Frame k's samples are final; frames become final in order. Its samples up to the ones it
// shares with its successor join the output now; those it shares with its predecessor join
// with the cross-fade, as frame assembly folds them (positions from the end of the
// predecessor's fold to the end of this frame's).
void ChannelRun::becomeFinal(std::int32_t k, std::span<const float> samples) {
    const FrameLayout& layout = settings_.layout;
    const std::int32_t n = layout.frameSampleCount(k);
    const std::int64_t start = layout.frameStart(k);
    if (k != nextJoin_ || states_.at(static_cast<std::size_t>(k)) != FrameState::final) {
        throw std::logic_error("frames joined out of order");
    }
    if (k > 0) {
        // The rest of the predecessor's fold: its shared samples blended with this frame's.
        const std::int32_t p = k - 1;
        const std::int32_t np = layout.frameSampleCount(p);
        const std::int32_t firstOfP = p == 0 ? 0 : kFrameOverlap;
        const std::int32_t from = std::max(firstOfP, np - kFrameOverlap);
        std::array<float, kFrameOverlap> blend;
        std::int32_t count = 0;
        for (std::int32_t j = from; j < np; ++j) {
            const std::int32_t i = j - (np - kFrameOverlap);
            blend[static_cast<std::size_t>(count++)] = crossFade(crossFadeWeight(j, np), shared_[static_cast<std::size_t>(i)],
                                                                 samples[static_cast<std::size_t>(i)]);
        }
        emit(layout.frameStart(p) + from, std::span<const float>(blend.data(), static_cast<std::size_t>(count)));
        enter(p, FrameState::final, FrameState::joined);
    }
    const std::int32_t first = k == 0 ? 0 : kFrameOverlap;
    if (k + 1 < layout.frameCount) {
        const std::int32_t own = n - kFrameOverlap;
        if (own > first) {
            emit(start + first, std::span<const float>(samples).subspan(static_cast<std::size_t>(first),
                                                                        static_cast<std::size_t>(own - first)));
        }
        shared_.assign(samples.begin() + own, samples.begin() + n);
    } else {
        if (n > first) {
            emit(start + first, std::span<const float>(samples).subspan(static_cast<std::size_t>(first),
                                                                        static_cast<std::size_t>(n - first)));
        }
        enter(k, FrameState::final, FrameState::joined);
    }
    nextJoin_ = k + 1;
}

void ChannelRun::recycle(std::vector<float>&& samples) {
    // The samples' buffer goes back to the engine's state for the next frame to reuse.
    if (work_.samples.empty()) work_.samples = std::move(samples);
}

// ---- the threaded run ----

namespace {

void copyEstimate(const ChannelNoiseState& from, ChannelNoiseState& to) {
    to.smoothedNoise.assign(from.smoothedNoise.begin(), from.smoothedNoise.end());
    to.detailRatio.assign(from.detailRatio.begin(), from.detailRatio.end());
    to.meanNoise.assign(from.meanNoise.begin(), from.meanNoise.end());
}

void copyProfile(const ChannelNoiseState& from, ChannelNoiseState& to) {
    to.profile.assign(from.profile.begin(), from.profile.end());
    to.profileValid = from.profileValid;
}

}  // namespace

// The steps of complete(), with the analysis (and the frame's own estimate) already made: what
// the single-threaded run computes in work_ is computed in the same order here, work_ carrying
// the channel's profile and latest estimate from frame to frame.
ChannelRun::Sequenced ChannelRun::sequence(ChannelNoiseState& frame, std::span<const float> margins,
                                           const RunAnalysis::InputFigures& figures) {
    const FrameLayout& layout = settings_.layout;
    const std::int32_t k = frame_;
    const std::int32_t n = layout.frameSampleCount(k);
    Sequenced result;

    const bool waits = frame.anyNoise != 1 && work_.profileValid != 1;
    const auto segments = static_cast<std::size_t>(frame.segmentCount);
    analysis_.addFrame(channel_, k, frame, std::span<const float>(frame.samples).first(static_cast<std::size_t>(n)),
                       waits, settings_.keepMargins ? margins.first(segments) : std::span<const float>(), &figures);
    // The chain: a frame with noise-only segments brings its estimate, and the profile is made
    // or blended from it (updateProfile's second part; its first ran on the worker).
    work_.anyNoise = frame.anyNoise;
    work_.fftSize = frame.fftSize;
    if (frame.anyNoise == 1) copyEstimate(frame, work_);

    if (settings_.analyseOnly) {
        if (frame.anyNoise == 1) {
            engine_.blendProfile(work_);
            if (firstProfile_ < 0) firstProfile_ = k;
        }
        enter(k, FrameState::unread, FrameState::joined);
    } else if (waits && leadsInSilence(k, std::span<const float>(frame.samples).first(static_cast<std::size_t>(n)))) {
        enter(k, FrameState::unread, FrameState::final);
        becomeFinal(k, std::span<const float>(frame.samples).first(static_cast<std::size_t>(n)));
        ++silentLead_;
    } else if (waits) {
        enter(k, FrameState::unread, FrameState::waiting);
    } else {
        engine_.blendProfile(work_);
        copyProfile(work_, frame);
        if (frame.anyNoise != 1) copyEstimate(work_, frame);
        enter(k, FrameState::unread, FrameState::cleaning);
        result.clean = true;
        if (firstProfile_ < 0) firstProfile_ = k;
        const std::int32_t waiting = k == firstProfile_ ? waitingEnd() : silentLead_;
        if (waiting > silentLead_) {
            // As in complete(): cleaned with this frame's profile only if a frame follows it.
            result.handBack = {silentLead_, waiting, k + 1 < layout.frameCount};
            if (result.handBack.clean) {
                copyProfile(work_, handBackState_);
                copyEstimate(work_, handBackState_);
            }
        }
    }
    ++frame_;
    return result;
}

void ChannelRun::prepareHandBack(std::int32_t m, ChannelNoiseState& state) {
    enter(m, FrameState::waiting, FrameState::cleaning);
    copyProfile(handBackState_, state);
    copyEstimate(handBackState_, state);
    state.status = kFramePending;
    if (m + 1 == firstProfile_) handBackState_ = ChannelNoiseState();  // the last one taken
}

void ChannelRun::joinCleaned(std::int32_t k, std::span<const float> samples) {
    enter(k, FrameState::cleaning, FrameState::final);
    becomeFinal(k, samples);
}

}  // namespace hushmark
