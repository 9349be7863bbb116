// The noise-reduction engine: segmentation, segment spectra, noise-segment detection, noise
// estimation, spectral attenuation, overlap-add reconstruction, and the frame processor that
// chains them. NoiseEngine has no data; every operation depends on its arguments alone.
//
// Domain (the caller validates the parameters): 2 <= segmentLength <= 65536,
// 0 <= segmentOverlap < segmentLength, frameLength >= 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine_records.h"

namespace hushmark {

class NoiseEngine {
public:
    // Cuts a frame into overlapping segments of segmentLength samples, hop L - O.
    SegmentSet segmentFrame(std::span<const float> samples, std::int32_t segmentLength,
                            std::int32_t segmentOverlap, std::int32_t frameLength) const;

    // Zero-pads every segment to fftSize, keeps magnitude and phase of bins 0 .. fftSize/2 - 1,
    // and flags the noise-only segments.
    SegmentSpectra analyseSegments(const SegmentSet& segments, float detectionThreshold) const;

    // One flag per segment: 1 when the segment holds noise only.
    std::vector<std::int32_t> detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount,
                                                  std::int32_t fftSize, float detectionThreshold) const;

    // 10 ln(geometric mean / arithmetic mean) of segment's magnitudes.
    float spectralFlatness(const RowTable& magnitudes, std::int32_t fftSize, std::int32_t segment) const;

    // Strict interior local maxima and minima of values[0 .. fftSize/2 - 1], framed by the end bins.
    ExtremaLists findExtrema(std::span<const float> values, std::int32_t fftSize) const;

    // Noise estimate from the segments flagged as noise only (at least one must be).
    NoiseEstimate estimateNoise(const SegmentSpectra& spectra) const;

    // Spectral subtraction of the channel's noise profile from every segment; returns the
    // processed segments as time samples.
    SegmentSet attenuate(const ChannelNoiseState& state, const BandEdges& bandEdges,
                         const BandShapeTable& bandShapes) const;

    // Joins processed segments into a frame of frameLength samples with linear cross-fades.
    std::vector<float> reconstruct(const SegmentSet& processed, std::int32_t segmentLength,
                                   std::int32_t segmentOverlap, std::int32_t frameLength) const;

    // Cleans one frame of one channel, or defers it while the channel has no noise profile; every
    // frame, a deferred one handed back included, is analysed from its samples.
    ChannelNoiseState processFrame(ChannelNoiseState state, std::int32_t frameLength, const BandEdges& bandEdges,
                                   const BandShapeTable& bandShapes, std::int32_t segmentLength,
                                   std::int32_t segmentOverlap, float detectionThreshold) const;
};

}  // namespace hushmark
