// Frame layout of the offline run and the cross-fade assembly of a channel from its frames.
// Cost: one pass over every frame's samples; the assembled channel is the only allocation.
#include "plugin/frame_assembly.h"

#include <algorithm>

namespace hushmark {

std::int32_t FrameLayout::frameSampleCount(std::int32_t frame) const {
    const std::int64_t rest = static_cast<std::int64_t>(length) - frameStart(frame);
    return rest < frameLength ? static_cast<std::int32_t>(rest) : frameLength;
}

FrameLayout makeFrameLayout(std::int32_t length, std::int32_t frameLength) {
    FrameLayout layout;
    layout.length = length;
    layout.frameLength = frameLength;
    if (length <= frameLength) {
        layout.frameCount = 1;
    } else {
        const std::int64_t step = frameLength - kFrameOverlap;
        const std::int64_t beyond = static_cast<std::int64_t>(length) - frameLength;
        layout.frameCount = static_cast<std::int32_t>(1 + (beyond + step - 1) / step);
    }
    return layout;
}

float crossFadeWeight(std::int32_t j, std::int32_t n) {
    return static_cast<float>(static_cast<double>(n - 1 - j) / static_cast<double>(kFrameOverlap - 1));
}

float crossFade(float w, float earlier, float later) {
    // The weights add up to 1, so two equal samples blend to that sample; the products and the
    // sum would otherwise move it by a rounding step, and frames that were never cleaned (no
    // noise-only segment anywhere in the channel) would not come out exactly as they went in.
    if (earlier == later) return earlier;
    return w * earlier + (1.0f - w) * later;
}

ChannelAssembly::ChannelAssembly(const FrameLayout& layout)
    : layout_(layout), out_(std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(layout.length))) {}

void ChannelAssembly::stage(std::int32_t frame, std::span<const float> input) {
    const std::int32_t n = layout_.frameSampleCount(frame);
    std::copy_n(input.begin(), n, out_.get() + layout_.frameStart(frame));
}

std::vector<float> ChannelAssembly::staged(std::int32_t frame) const {
    const std::span<const float> region = stagedSpan(frame);
    return {region.begin(), region.end()};
}

std::span<const float> ChannelAssembly::stagedSpan(std::int32_t frame) const {
    return {out_.get() + layout_.frameStart(frame), static_cast<std::size_t>(layout_.frameSampleCount(frame))};
}

// samples and next may be staged spans of this channel: every output position q is computed
// from samples and next at position q itself, and is read before it is written.
void ChannelAssembly::fold(std::int32_t frame, std::span<const float> samples, std::span<const float> next) {
    const std::int32_t n = layout_.frameSampleCount(frame);
    const std::int64_t start = layout_.frameStart(frame);
    // The first 960 samples of a later frame were produced by the cross-fade with its predecessor.
    const std::int32_t first = frame == 0 ? 0 : kFrameOverlap;
    float* out = out_.get();
    if (frame + 1 < layout_.frameCount) {
        const std::int32_t shared = n - kFrameOverlap;
        for (std::int32_t j = first; j < shared; ++j) {
            out[start + j] = samples[static_cast<std::size_t>(j)];
        }
        for (std::int32_t j = std::max(first, shared); j < n; ++j) {
            out[start + j] = crossFade(crossFadeWeight(j, n), samples[static_cast<std::size_t>(j)],
                                       next[static_cast<std::size_t>(j - shared)]);
        }
    } else {
        for (std::int32_t j = first; j < n && start + j < layout_.length; ++j) {
            out[start + j] = samples[static_cast<std::size_t>(j)];
        }
    }
}

}  // namespace hushmark
