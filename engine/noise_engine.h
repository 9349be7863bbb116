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
    // Cuts a frame into overlapping segments of segmentLength samples, hop L - O (into out, which
    // keeps its storage).
    SegmentSet segmentFrame(std::span<const float> samples, std::int32_t segmentLength,
                            std::int32_t segmentOverlap, std::int32_t frameLength) const;
    void segmentFrame(std::span<const float> samples, std::int32_t segmentLength, std::int32_t segmentOverlap,
                      std::int32_t frameLength, SegmentSet& out) const;

    // Zero-pads every segment to fftSize, keeps magnitude and phase of bins 0 .. fftSize/2 - 1,
    // and flags the noise-only segments. margins: as for detectNoiseSegments.
    SegmentSpectra analyseSegments(const SegmentSet& segments, float detectionThreshold,
                                   std::span<float> margins = {}) const;
    // The same into spectra (whose tables and flags keep their storage), with the workspace's
    // transform and detection buffers. Without phases (withPhases false) the phase table is left
    // empty: enough for detection and estimation, not for attenuation.
    void analyseSegments(const SegmentSet& segments, float detectionThreshold, SegmentSpectra& spectra,
                         FrameWorkspace& workspace, std::span<float> margins = {}, bool withPhases = true) const;

    // analyseSegments(segmentFrame(samples, ...), ...) into spectra, each segment read straight
    // from the samples instead of from a table of segments: the same spectra and flags, bit for bit.
    void analyseFrameSamples(std::span<const float> samples, std::int32_t segmentLength, std::int32_t segmentOverlap,
                             std::int32_t frameLength, float detectionThreshold, SegmentSpectra& spectra,
                             FrameWorkspace& workspace, std::span<float> margins = {}, bool withPhases = true) const;

    // One flag per segment: 1 when the segment holds noise only. When margins is not empty (it
    // then holds segmentCount floats) it also receives each segment's detection margin, the
    // figure compared with the threshold (flag 1 exactly when margin >= threshold), or -infinity
    // for a segment that no threshold would flag; asking for them changes no flag.
    std::vector<std::int32_t> detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount,
                                                  std::int32_t fftSize, float detectionThreshold,
                                                  std::span<float> margins = {}) const;
    // The same into flags, with the workspace's detection buffers.
    void detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount, std::int32_t fftSize,
                             float detectionThreshold, std::vector<std::int32_t>& flags, FrameWorkspace& workspace,
                             std::span<float> margins = {}) const;

    // 10 ln(geometric mean / arithmetic mean) of segment's magnitudes.
    float spectralFlatness(const RowTable& magnitudes, std::int32_t fftSize, std::int32_t segment) const;

    // Strict interior local maxima and minima of values[0 .. fftSize/2 - 1], framed by the end bins.
    ExtremaLists findExtrema(std::span<const float> values, std::int32_t fftSize) const;

    // Noise estimate from the segments flagged as noise only (at least one must be).
    NoiseEstimate estimateNoise(const SegmentSpectra& spectra) const;
    // The same into estimate's arrays, with the workspace's estimation buffers.
    void estimateNoise(const SegmentSpectra& spectra, NoiseEstimate& estimate, FrameWorkspace& workspace) const;

    // Spectral subtraction of the channel's noise profile from every segment; returns the
    // processed segments as time samples.
    SegmentSet attenuate(const ChannelNoiseState& state, const BandEdges& bandEdges,
                         const BandShapeTable& bandShapes) const;
    // The same into workspace.attenuated, with the workspace's buffers.
    void attenuate(const ChannelNoiseState& state, const BandEdges& bandEdges, const BandShapeTable& bandShapes,
                   FrameWorkspace& workspace) const;

    // Joins processed segments into a frame of frameLength samples with linear cross-fades.
    std::vector<float> reconstruct(const SegmentSet& processed, std::int32_t segmentLength,
                                   std::int32_t segmentOverlap, std::int32_t frameLength) const;
    void reconstruct(const SegmentSet& processed, std::int32_t segmentLength, std::int32_t segmentOverlap,
                     std::int32_t frameLength, std::vector<float>& out) const;

    // The frame processor in its two stages. analyseFrame: the analysis of a frame (segments,
    // spectra, noise flags) into the state, from its samples whatever its status; it depends on
    // the samples and the parameters alone, not on the channel's profile. cleanFrame: the rest, in
    // frame order per channel: deferral, estimation and the profile update, attenuation and
    // reconstruction. processFrame is analyseFrame followed by cleanFrame.
    // The workspace lives across frames; these two allocate nothing once it and the state have
    // seen a frame of the largest size. withPhases false: for a frame that is analysed and never
    // cleaned (see analyseSegments).
    void analyseFrame(ChannelNoiseState& state, std::int32_t frameLength, std::int32_t segmentLength,
                      std::int32_t segmentOverlap, float detectionThreshold, FrameWorkspace& workspace,
                      std::span<float> margins = {}, bool withPhases = true) const;
    // The part of cleanFrame that sets the profile: a new profile buffer when the state has no
    // valid one, and for a frame with noise-only segments its estimate and the profile made or
    // blended from it. Needs the state's spectra; cleans nothing.
    void updateProfile(ChannelNoiseState& state, FrameWorkspace& workspace) const;
    // updateProfile in its two parts. estimateFrameNoise: for a frame with noise-only segments,
    // its estimate into the state's estimate arrays, from its spectra alone (so it may run ahead
    // of the channel's order); nothing otherwise. blendProfile: the profile made or blended from
    // the estimate the state holds, in frame order (the profile buffer as updateProfile sets it).
    void estimateFrameNoise(ChannelNoiseState& state, FrameWorkspace& workspace) const;
    void blendProfile(ChannelNoiseState& state) const;
    // The cleaning of a frame whose profile and estimate are set: attenuation and
    // reconstruction into the state's samples (the input's buffer goes to the workspace). It
    // reads the state's spectra, profile and estimate and changes nothing else of them, so
    // frames whose profiles are fixed may be cleaned in any order.
    void attenuateFrame(ChannelNoiseState& state, std::int32_t frameLength, const BandEdges& bandEdges,
                        const BandShapeTable& bandShapes, std::int32_t segmentLength, std::int32_t segmentOverlap,
                        FrameWorkspace& workspace) const;
    void cleanFrame(ChannelNoiseState& state, std::int32_t frameLength, const BandEdges& bandEdges,
                    const BandShapeTable& bandShapes, std::int32_t segmentLength, std::int32_t segmentOverlap,
                    FrameWorkspace& workspace) const;

    // Cleans one frame of one channel, or defers it while the channel has no noise profile; every
    // frame, a deferred one handed back included, is analysed from its samples.
    ChannelNoiseState processFrame(ChannelNoiseState state, std::int32_t frameLength, const BandEdges& bandEdges,
                                   const BandShapeTable& bandShapes, std::int32_t segmentLength,
                                   std::int32_t segmentOverlap, float detectionThreshold) const;

private:
    // The detector's flags of spectra's segments, and whether any is noise only.
    void flagNoiseSegments(SegmentSpectra& spectra, float detectionThreshold, FrameWorkspace& workspace,
                           std::span<float> margins) const;
};

}  // namespace hushmark
