// Frame processor: cleans one frame of one channel, or defers it while the channel has no
// noise profile. Two stages: the analysis, which depends on the frame's samples alone (and so
// may run ahead of the channel's order), and the cleaning, which runs in frame order.
//
// Every frame is segmented and analysed from its samples, and its spectra are stored in the
// state. A frame with noise-only segments yields a new noise estimate, which makes the channel's
// profile (a copy of smoothedNoise) or is blended into it (0.8 old + 0.2 new, in double). A
// frame without one is cleaned with the profile and estimate already in the state, or, when
// there is no profile yet, comes back deferred with its samples untouched. A deferred frame is
// handed back later with the channel's profile and estimate and is analysed again: the analysis
// depends on the samples alone, so it gives the spectra of the first pass, and nothing from
// that pass needs keeping meanwhile. Cleaning is attenuation of every segment followed by
// overlap-add reconstruction into a new sample buffer.
//
// Preconditions: 2 <= segmentLength <= 65536, 0 <= segmentOverlap < segmentLength,
// frameLength >= 1 and state.samples holds at least frameLength samples. The status on entry is
// not read: analyseFrame replaces whatever spectra the state holds, and cleanFrame works from
// those of the last analysis.
// Cost: one analysis (segmentCount transforms of length N), the estimation when the frame has
// noise-only segments, then segmentCount inverse transforms. Working memory is the caller's
// FrameWorkspace, kept from frame to frame (processFrame makes one per call); the spectra stay
// in the state.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "engine/noise_engine.h"

namespace hushmark {

namespace {

// The state's spectra travel into a SegmentSpectra and back by moves, so the estimation can
// read them without a copy.
SegmentSpectra takeSpectra(ChannelNoiseState& state) {
    SegmentSpectra spectra;
    spectra.magnitudes = std::move(state.magnitudes);
    spectra.phases = std::move(state.phases);
    spectra.noiseFlags = std::move(state.noiseFlags);
    spectra.anyNoise = state.anyNoise;
    spectra.segmentCount = state.segmentCount;
    spectra.segmentLength = state.segmentLength;
    spectra.fftSize = state.fftSize;
    return spectra;
}

void storeSpectra(ChannelNoiseState& state, SegmentSpectra&& spectra) {
    state.magnitudes = std::move(spectra.magnitudes);
    state.phases = std::move(spectra.phases);
    state.noiseFlags = std::move(spectra.noiseFlags);
    state.anyNoise = spectra.anyNoise;
    state.segmentCount = spectra.segmentCount;
    state.segmentLength = spectra.segmentLength;
    state.fftSize = spectra.fftSize;
}

}  // namespace

void NoiseEngine::analyseFrame(ChannelNoiseState& state, std::int32_t frameLength, std::int32_t segmentLength,
                               std::int32_t segmentOverlap, float detectionThreshold, FrameWorkspace& workspace,
                               std::span<float> margins, bool withPhases) const {
    // The segments are read from the samples as they are transformed; the spectra go into the
    // state's own tables.
    SegmentSpectra spectra = takeSpectra(state);
    analyseFrameSamples(state.samples, segmentLength, segmentOverlap, frameLength, detectionThreshold, spectra,
                        workspace, margins, withPhases);
    storeSpectra(state, std::move(spectra));
}

void NoiseEngine::estimateFrameNoise(ChannelNoiseState& state, FrameWorkspace& workspace) const {
    if (state.anyNoise != 1) return;
    SegmentSpectra spectra = takeSpectra(state);
    // The new estimate replaces the one the state held, in the same arrays.
    NoiseEstimate estimate{std::move(state.smoothedNoise), std::move(state.detailRatio), std::move(state.meanNoise)};
    estimateNoise(spectra, estimate, workspace);
    storeSpectra(state, std::move(spectra));
    state.smoothedNoise = std::move(estimate.smoothedNoise);
    state.detailRatio = std::move(estimate.detailRatio);
    state.meanNoise = std::move(estimate.meanNoise);
}

void NoiseEngine::blendProfile(ChannelNoiseState& state) const {
    const std::size_t half = static_cast<std::size_t>(state.fftSize / 2);
    // A profile shorter than this frame's spectra (which the run loop never hands in, since it
    // reads the segment length once per run) counts as no profile, rather than being blended past
    // its end. A longer one is fine: only its first H bins are read and written.
    if (state.profileValid == 1 && state.profile.size() < half) {
        state.profileValid = 0;
    }
    if (state.profileValid != 1) {
        state.profile.assign(half, 0.0f);
    }
    if (state.anyNoise != 1) return;
    if (state.profileValid != 1) {
        for (std::size_t k = 0; k < half; ++k) {
            state.profile[k] = state.smoothedNoise[k];
        }
        state.profileValid = 1;
    } else {
        for (std::size_t k = 0; k < half; ++k) {
            state.profile[k] = static_cast<float>(0.8 * static_cast<double>(state.profile[k]) +
                                                  0.2 * static_cast<double>(state.smoothedNoise[k]));
        }
    }
}

void NoiseEngine::updateProfile(ChannelNoiseState& state, FrameWorkspace& workspace) const {
    // The estimate depends on the frame's spectra alone; only the blend depends on the frames
    // before.
    estimateFrameNoise(state, workspace);
    blendProfile(state);
}

void NoiseEngine::cleanFrame(ChannelNoiseState& state, std::int32_t frameLength, const BandEdges& bandEdges,
                             const BandShapeTable& bandShapes, std::int32_t segmentLength, std::int32_t segmentOverlap,
                             FrameWorkspace& workspace) const {
    if (state.anyNoise != 1 && state.profileValid != 1) {
        state.status = kFrameDeferred;
        return;
    }
    updateProfile(state, workspace);
    attenuateFrame(state, frameLength, bandEdges, bandShapes, segmentLength, segmentOverlap, workspace);
}

void NoiseEngine::attenuateFrame(ChannelNoiseState& state, std::int32_t frameLength, const BandEdges& bandEdges,
                                 const BandShapeTable& bandShapes, std::int32_t segmentLength,
                                 std::int32_t segmentOverlap, FrameWorkspace& workspace) const {
    // The frame's own noise-only segments have already entered the profile used here.
    attenuate(state, bandEdges, bandShapes, workspace);
    std::vector<float>& cleaned = workspace.reconstructed;
    reconstruct(workspace.attenuated, segmentLength, segmentOverlap, frameLength, cleaned);
    // Samples near the float range (beyond about FLT_MAX / N^2) overflow the transforms, and the
    // cleaned frame would carry infinities or NaNs; such a frame cannot be cleaned and keeps its
    // input samples instead.
    if (!std::all_of(cleaned.begin(), cleaned.end(), [](float x) { return std::isfinite(x); })) {
        const auto kept = std::min(cleaned.size(), state.samples.size());
        std::copy_n(state.samples.begin(), kept, cleaned.begin());
    }
    // The cleaned frame goes into the state; the input's buffer stays for the next frame.
    state.samples.swap(cleaned);
    state.status = kFrameProcessed;
}

ChannelNoiseState NoiseEngine::processFrame(ChannelNoiseState state, std::int32_t frameLength,
                                            const BandEdges& bandEdges, const BandShapeTable& bandShapes,
                                            std::int32_t segmentLength, std::int32_t segmentOverlap,
                                            float detectionThreshold) const {
    FrameWorkspace workspace;
    analyseFrame(state, frameLength, segmentLength, segmentOverlap, detectionThreshold, workspace);
    cleanFrame(state, frameLength, bandEdges, bandShapes, segmentLength, segmentOverlap, workspace);
    return state;
}

}  // namespace hushmark
