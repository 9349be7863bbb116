// Frame layout and frame assembly of the offline run.
//
// A channel of T samples is cut into K frames of F samples that overlap by kFrameOverlap (960)
// samples: frame j starts at j·(F − 960) and holds min(F, T − j·(F − 960)) samples, so only the
// last frame can be shorter. Assembly joins the frames back into one channel of T samples: a
// frame alone supplies the samples it does not share, and over the 960 samples two neighbours
// share the earlier one's weight falls linearly from 1 (first shared sample) to 0 (last).
//
// ChannelAssembly folds frames in one at a time, in order, into a whole channel: the plain form
// of the join that the streaming run (channel_run.h) makes piece by piece, kept for the tools
// that compare the two. A frame whose samples are not final yet but equal its input can be
// staged: its input is kept at its own positions of the channel, taken out again when it is
// needed, or folded in place (a staged frame's own samples, and a staged successor's shared
// ones, lie at the very positions the fold writes).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "plugin/parameters.h"

namespace hushmark {

// Samples that consecutive frames share.
inline constexpr std::int32_t kFrameOverlap = kSharedFrameSamples;

struct FrameLayout {
    std::int32_t length = 0;       // T, samples per channel
    std::int32_t frameLength = 0;  // F
    std::int32_t frameCount = 0;   // K: 1 when T <= F, else 1 + ceil((T - F) / (F - 960))

    std::int64_t frameStart(std::int32_t frame) const {
        return static_cast<std::int64_t>(frame) * (frameLength - kFrameOverlap);
    }
    std::int32_t frameSampleCount(std::int32_t frame) const;
};

// Precondition: 0 <= length, and frameLength > kFrameOverlap whenever length > frameLength.
FrameLayout makeFrameLayout(std::int32_t length, std::int32_t frameLength);

// Weight of the earlier frame at offset j of a frame of n samples, n − 960 <= j < n:
// (n − 1 − j) / 959, formed in double and stored as a float.
float crossFadeWeight(std::int32_t j, std::int32_t n);

// w · earlier + (1 − w) · later in float; two equal samples give that sample exactly.
float crossFade(float w, float earlier, float later);

// One channel being assembled from its frames.
class ChannelAssembly {
public:
    explicit ChannelAssembly(const FrameLayout& layout);

    // Folds frame p (frames must come in order 0, 1, ...). next holds frame p + 1's samples
    // when p is not the last frame; its first 960 samples enter the cross-fade.
    void fold(std::int32_t frame, std::span<const float> samples, std::span<const float> next);

    // Keeps a frame's input at its positions. The frame must not be folded yet, nor its
    // predecessor (whose fold writes the first 960 positions).
    void stage(std::int32_t frame, std::span<const float> input);
    // A staged frame's input, as long as no fold has written over its positions.
    std::vector<float> staged(std::int32_t frame) const;
    // A staged frame's positions, to be passed to fold as its samples (or its successor's).
    std::span<const float> stagedSpan(std::int32_t frame) const;

    std::span<const float> samples() const {
        return {out_.get(), static_cast<std::size_t>(layout_.length)};
    }

private:
    FrameLayout layout_;
    // Left uninitialised: folding writes every position exactly once, and pages not yet
    // written take no memory, which matters while deferred frames still hold the audio.
    std::unique_ptr<float[]> out_;
};

}  // namespace hushmark
