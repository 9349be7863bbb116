// Overlap-add reconstruction: joins the processed segments of one frame into frameLength samples.
//
// Segment i covers frame positions i*hop .. i*hop + L - 1 (hop = L - O). Where two consecutive
// segments overlap, the output cross-fades linearly from the earlier to the later one:
//   out = w(j) earlier[j] + (1 - w(j)) later[j - hop],  w(j) = (L - 1 - j) / (O - 1),
// for offsets L - O <= j < L of the earlier segment. The weights of the two sides sum to 1, so
// unprocessed segments cut from one signal rejoin to that signal. Every position is produced
// once; the last segment is cut at the frame end; with one segment the output is its first
// frameLength samples, with none it is all zeros.
//
// Preconditions: 0 <= O < L, and the segment count that segmentation produced for this frame
// length (positions beyond the frame are never written, whatever the count).
// Cost: one pass over the output; no temporaries besides the output buffer.
#include <algorithm>
#include <cstddef>

#include "engine/noise_engine.h"

namespace hushmark {

std::vector<float> NoiseEngine::reconstruct(const SegmentSet& processed, std::int32_t segmentLength,
                                            std::int32_t segmentOverlap, std::int32_t frameLength) const {
    std::vector<float> out;
    reconstruct(processed, segmentLength, segmentOverlap, frameLength, out);
    return out;
}

void NoiseEngine::reconstruct(const SegmentSet& processed, std::int32_t segmentLength, std::int32_t segmentOverlap,
                              std::int32_t frameLength, std::vector<float>& out) const {
    const std::int32_t length = segmentLength;
    const std::int32_t overlap = segmentOverlap;
    const std::int32_t hop = length - overlap;
    const std::int32_t count = processed.segmentCount;
    // The segments write positions 0 .. (count - 1) hop + L - 1 without a gap (each one from where
    // its predecessor's cross-fade begins); only the positions past them are zeroed here.
    const std::int64_t frame = std::max(frameLength, 0);
    const std::int64_t covered =
        count > 0 ? std::min<std::int64_t>(frame, static_cast<std::int64_t>(count - 1) * hop + length) : 0;
    out.resize(static_cast<std::size_t>(frame));
    std::fill(out.begin() + covered, out.end(), 0.0f);

    for (std::int32_t i = 0; i < count; ++i) {
        const std::span<const float> segment = processed.segments[i];
        const bool last = i == count - 1;
        const std::int64_t start = static_cast<std::int64_t>(i) * hop;
        // Later segments begin at j = O: their first O samples came from the cross-fade.
        const std::int32_t first = i == 0 ? 0 : overlap;
        // Positions beyond the frame are not written: offsets below `end` only.
        const auto end = static_cast<std::int32_t>(std::min<std::int64_t>(length, frameLength - start));
        float* const target = out.data() + start;
        // Offsets before the next segment begins (hop) take this segment's samples as they are;
        // from there on the two cross-fade. The last segment has no successor.
        const std::int32_t plainEnd = last ? end : std::min(hop, end);
        for (std::int32_t j = first; j < plainEnd; ++j) target[j] = segment[static_cast<std::size_t>(j)];
        if (last) continue;
        const float* const next = processed.segments[i + 1].data() - hop;  // next[j] = later[j - hop]
        const std::int32_t fadeStart = std::max(first, hop);
        if (overlap == 1) {
            // One overlapped sample makes the weight 0/0: the later segment's sample is used.
            for (std::int32_t j = fadeStart; j < end; ++j) target[j] = next[j];
            continue;
        }
        for (std::int32_t j = fadeStart; j < end; ++j) {
            const float weight =
                static_cast<float>(static_cast<double>(length - 1 - j) / static_cast<double>(overlap - 1));
            target[j] = weight * segment[static_cast<std::size_t>(j)] + (1.0f - weight) * next[j];
        }
    }
}

}  // namespace hushmark
