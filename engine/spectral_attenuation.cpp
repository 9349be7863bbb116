// Spectral attenuation: magnitude spectral subtraction of the channel's noise estimate from every
// segment of a frame, then each segment back to time samples.
//
// Per bin k of segment s, with m = magnitude, phi = phase, P = profile, D = detailRatio,
// M = meanNoise and c the cap of the bin's band (row 1 of the table when the frame has a
// noise-only segment, row 0 otherwise):
//   rho = m / M,  alpha = min(rho, c),  a = max(m - alpha P D, 0),
//   spectrum[k] = a cos(phi),  spectrum[N - k] = -a sin(phi),  spectrum[H] = 0,
// and the segment is the first segmentLength samples of realInverse(spectrum) / N.
//
// Preconditions: the state holds the frame's spectra (segmentCount rows of fftSize/2 bins) and,
// for a noise estimate to be subtracted, profile, detailRatio and meanNoise of fftSize/2 bins
// each. Nothing in the state is modified.
// Cost: one inverse transform of length N per segment, one cosine and one sine per bin;
// O(N) working memory.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "engine/double_math.h"
#include "engine/fht_transform.h"
#include "engine/noise_engine.h"
#include "engine/vector_clones.h"

namespace hushmark {

namespace {

// The attenuated magnitude of every bin: rho = m / M, alpha = min(rho, cap), a = m - alpha P D
// floored at 0. Where meanNoise is 0 (rho infinite, or 0/0 with a silent bin) or the estimate
// is not finite, nothing is known about the noise in this bin: it subtracts nothing. The floor
// silences a bin that would lose more than its magnitude rather than inverting it (and making
// it louder). Written as selections, so that several bins run at once in vector registers.
HUSHMARK_VECTOR_CLONES void subtractNoise(const float* __restrict magnitudes, const float* __restrict meanNoise,
                                          const float* __restrict caps, const float* __restrict profile,
                                          const float* __restrict detailRatio, std::int32_t count,
                                          float* __restrict amplitudes) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    for (std::int32_t k = 0; k < count; ++k) {
        const float m = magnitudes[k];
        const float rho = m / meanNoise[k];
        const float alpha = rho > caps[k] ? caps[k] : rho;
        const float subtracted = alpha * profile[k] * detailRatio[k];
        const float difference = m - subtracted;
        const float floored = difference < 0.0f ? 0.0f : difference;  // std::max(difference, 0)
        // Finite: |v| <= FLT_MAX, false for infinities and NaNs (bitwise and: no branch).
        const bool known = (std::fabs(rho) <= kLargest) & (std::fabs(subtracted) <= kLargest);
        amplitudes[k] = known ? floored : m;
    }
}

// The packed spectrum of bins 1 .. N/2 - 1 from attenuated magnitudes and phases:
// [k] = a cos(phi), [N - k] = -a sin(phi), the sine and cosine in double from the float phase
// and the products stored as floats. Several bins at a time in vector registers; a phase beyond
// the range of sinCosDouble (never one from the analysis, whose phases lie within +-pi) takes
// the library's sine and cosine.
HUSHMARK_VECTOR_CLONES void packBins(const float* __restrict amplitudes, const float* __restrict phases, std::int32_t N,
                                     float* __restrict packed) {
    const std::int32_t H = N / 2;
    std::int32_t outside = 0;  // a count, not a flag: an integer sum vectorises
    for (std::int32_t k = 1; k < H; ++k) {
        const double phi = phases[k];
        double sine = 0.0;
        double cosine = 0.0;
        sinCosDouble(phi, sine, cosine);
        const double a = amplitudes[k];
        packed[k] = static_cast<float>(a * cosine);
        packed[N - k] = static_cast<float>(-a * sine);
        outside += needsLibraryTrig(phi) ? 1 : 0;
    }
    if (outside == 0) return;
    for (std::int32_t k = 1; k < H; ++k) {
        const double phi = phases[k];
        if (!needsLibraryTrig(phi)) continue;
        const double a = amplitudes[k];
        packed[k] = static_cast<float>(a * std::cos(phi));
        packed[N - k] = static_cast<float>(-a * std::sin(phi));
    }
}

// Band of bin k: the first edge that N x edge (formed in double) strictly exceeds k.
std::int32_t bandOf(std::int32_t bin, std::int32_t fftSize, const BandEdges& bandEdges) {
    const double n = static_cast<double>(fftSize);
    for (std::int32_t band = 0; band < 3; ++band) {
        if (static_cast<double>(bin) < n * static_cast<double>(bandEdges.edges[static_cast<std::size_t>(band)])) {
            return band;
        }
    }
    return 3;
}

}  // namespace

SegmentSet NoiseEngine::attenuate(const ChannelNoiseState& state, const BandEdges& bandEdges,
                                  const BandShapeTable& bandShapes) const {
    FrameWorkspace workspace;
    attenuate(state, bandEdges, bandShapes, workspace);
    return std::move(workspace.attenuated);
}

void NoiseEngine::attenuate(const ChannelNoiseState& state, const BandEdges& bandEdges,
                            const BandShapeTable& bandShapes, FrameWorkspace& workspace) const {
    const std::int32_t fftSize = state.fftSize;
    const std::int32_t half = fftSize / 2;
    const std::size_t halfSize = static_cast<std::size_t>(half);
    const std::size_t length = static_cast<std::size_t>(state.segmentLength);

    SegmentSet& result = workspace.attenuated;
    // Every sample of every segment is written below.
    result.segments.reshapeForOverwrite(state.segmentCount, state.segmentLength);
    result.segmentLength = state.segmentLength;
    result.segmentCount = state.segmentCount;
    if (state.segmentCount <= 0) {
        return;
    }

    const std::array<float, 4>& caps = bandShapes.rows[state.anyNoise == 1 ? 1 : 0];
    // A state without a complete estimate (which the frame processor never passes) subtracts
    // nothing instead of reading past the end of its arrays.
    const bool haveEstimate = state.profile.size() >= halfSize && state.detailRatio.size() >= halfSize &&
                              state.meanNoise.size() >= halfSize;

    // The band cap of every bin is the same for all segments.
    std::vector<float>& binCap = workspace.binCap;
    binCap.resize(halfSize);
    for (std::int32_t k = 0; k < half; ++k) {
        binCap[static_cast<std::size_t>(k)] = caps[static_cast<std::size_t>(bandOf(k, fftSize, bandEdges))];
    }

    const FhtTransform transform;
    std::vector<float>& buffer = workspace.transform;
    // Every element is written for each segment: bin 0, packBins' pairs and the Nyquist bin.
    buffer.resize(static_cast<std::size_t>(fftSize));
    std::vector<float>& amplitudes = workspace.amplitudes;  // one segment's attenuated magnitudes
    amplitudes.resize(halfSize);
    const float divisor = static_cast<float>(fftSize);
    for (std::int32_t s = 0; s < state.segmentCount; ++s) {
        const std::span<const float> magnitudes = state.magnitudes[s];
        const std::span<const float> phases = state.phases[s];
        if (haveEstimate) {
            subtractNoise(magnitudes.data(), state.meanNoise.data(), binCap.data(), state.profile.data(),
                          state.detailRatio.data(), half, amplitudes.data());
        } else {
            std::copy_n(magnitudes.begin(), halfSize, amplitudes.begin());
        }
        buffer[0] = static_cast<float>(static_cast<double>(amplitudes[0]) * std::cos(static_cast<double>(phases[0])));
        packBins(amplitudes.data(), phases.data(), fftSize, buffer.data());
        // The Nyquist bin is not kept by the analysis.
        buffer[halfSize] = 0.0f;
        transform.realInverse(fftSize, buffer.data());
        const std::span<float> out = result.segments[s];
        for (std::size_t j = 0; j < length; ++j) {
            out[j] = buffer[j] / divisor;
        }
    }
}

}  // namespace hushmark
