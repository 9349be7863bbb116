// Segmentation of a frame and the spectra of its segments.
//
// Computes: segmentFrame cuts a frame of F samples into n segments of L samples that start
// hop = L - O apart, n = ceil((F - O) / hop), the last one completed with zeros where the frame
// ends. analyseSegments zero-pads every segment to N = 2^(ceil(log2 L) + 1) samples, takes its
// real Fourier transform (kernel e^(-2 pi i m k / N), unscaled, rectangular window) and keeps
// the magnitude and phase of bins 0 .. N/2 - 1; the detector then flags the segments that hold
// noise only.
//
// A frame no longer than the overlap (0 < F <= O, e.g. the short last frame of a file) still
// gets one segment, its F samples followed by zeros, so that it is cleaned like any other
// frame instead of coming back as silence.
//
// Preconditions: 2 <= L <= 65536 (so 4 <= N <= 131072), 0 <= O < L; samples holds at least
// F samples. A frame with F <= 0 has no segments.
//
// Cost: segmentFrame copies about F L / hop samples into one n x L table. analyseSegments runs
// n real transforms of length N in one work array and keeps 2 n N/2 floats of spectra
// (2 MB at the defaults, n = 30 and N = 16384), then one detector pass.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "engine/double_math.h"
#include "engine/fht_transform.h"
#include "engine/noise_engine.h"
#include "engine/vector_clones.h"

namespace hushmark {

namespace {

// Magnitude and phase of bins 1 .. N/2 - 1 of a packed real spectrum (Re X[k] at k, -Im X[k]
// at N - k): the magnitude is FhtTransform::magnitude's sqrt(re^2 + im^2) in double, the phase
// atan2(im, re) in double, both stored as floats. Several bins at a time in vector registers;
// see double_math.h for how closely atan2Double follows the library's atan2.
HUSHMARK_VECTOR_CLONES void polarBins(const float* __restrict packed, std::int32_t N, float* __restrict magnitudes,
                                      float* __restrict phases) {
    const std::int32_t H = N / 2;
    for (std::int32_t k = 1; k < H; ++k) {
        const double re = packed[k];
        const double im = -static_cast<double>(packed[N - k]);
        phases[k] = static_cast<float>(atan2Double(im, re));
        magnitudes[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
}

// The magnitudes alone, as polarBins forms them.
HUSHMARK_VECTOR_CLONES void magnitudeBins(const float* __restrict packed, std::int32_t N, float* __restrict magnitudes) {
    const std::int32_t H = N / 2;
    for (std::int32_t k = 1; k < H; ++k) {
        const double re = packed[k];
        const double im = -static_cast<double>(packed[N - k]);
        magnitudes[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
}

}  // namespace

SegmentSet NoiseEngine::segmentFrame(std::span<const float> samples, std::int32_t segmentLength,
                                     std::int32_t segmentOverlap, std::int32_t frameLength) const {
    SegmentSet set;
    segmentFrame(samples, segmentLength, segmentOverlap, frameLength, set);
    return set;
}

void NoiseEngine::segmentFrame(std::span<const float> samples, std::int32_t segmentLength,
                               std::int32_t segmentOverlap, std::int32_t frameLength, SegmentSet& set) const {
    const std::int32_t L = segmentLength;
    const std::int32_t O = segmentOverlap;
    const std::int32_t F = frameLength;
    assert(L > O && O >= 0);
    assert(F <= 0 || samples.size() >= static_cast<std::size_t>(F));

    const std::int32_t hop = L - O;
    std::int32_t n = static_cast<std::int32_t>(std::ceil(static_cast<double>(F - O) / static_cast<double>(hop)));
    // The count above is 0 or negative when F <= O; every non-empty frame keeps one segment.
    if (F > 0 && n < 1) n = 1;
    if (n < 0) n = 0;

    set.segments.reshape(n, L);
    set.segmentLength = L;
    set.segmentCount = n;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int64_t start = static_cast<std::int64_t>(k) * hop;
        const std::int64_t available = std::min<std::int64_t>(L, F - start);
        const auto row = set.segments[k];
        std::copy_n(samples.begin() + start, available, row.begin());
    }
}

SegmentSpectra NoiseEngine::analyseSegments(const SegmentSet& segments, float detectionThreshold,
                                            std::span<float> margins) const {
    SegmentSpectra spectra;
    FrameWorkspace workspace;
    analyseSegments(segments, detectionThreshold, spectra, workspace, margins);
    return spectra;
}

void NoiseEngine::analyseSegments(const SegmentSet& segments, float detectionThreshold, SegmentSpectra& spectra,
                                  FrameWorkspace& workspace, std::span<float> margins, bool withPhases) const {
    std::vector<float>& work = workspace.transform;
    const std::int32_t L = segments.segmentLength;
    const std::int32_t n = segments.segmentCount;
    // Twice the smallest power of two >= L: for L a power of two the quotient is exactly
    // log2 L and N = 2 L.
    const auto N = static_cast<std::int32_t>(std::pow(2.0, std::ceil(std::log10(L) / std::log10(2.0)) + 1.0));
    const std::int32_t H = N / 2;
    assert(N >= FhtTransform::kMinLength && N <= FhtTransform::kMaxLength);

    spectra.magnitudes.reshape(n, H);
    spectra.phases.reshape(withPhases ? n : 0, withPhases ? H : 0);
    spectra.segmentCount = n;
    spectra.segmentLength = L;
    spectra.fftSize = N;

    const FhtTransform fht;
    work.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 0; i < n; ++i) {
        const auto segment = segments.segments[i];
        // The zero padding: the transform leaves no zero in place, so it is written anew
        // for every segment, behind the segment's samples.
        std::copy_n(segment.begin(), L, work.begin());
        std::fill(work.begin() + L, work.end(), 0.0f);
        fht.realForward(N, work.data());

        // Packed spectrum: Re X[k] at k, -Im X[k] at N - k; bin 0 is real.
        const auto magnitudes = spectra.magnitudes[i];
        magnitudes[0] = fht.magnitude(work[0], 0.0f);
        if (!withPhases) {
            magnitudeBins(work.data(), N, magnitudes.data());
            continue;
        }
        const auto phases = spectra.phases[i];
        phases[0] = static_cast<float>(std::atan2(0.0, static_cast<double>(work[0])));
        polarBins(work.data(), N, magnitudes.data(), phases.data());
    }

    detectNoiseSegments(spectra.magnitudes, n, N, detectionThreshold, spectra.noiseFlags, workspace, margins);
    spectra.anyNoise =
        std::any_of(spectra.noiseFlags.begin(), spectra.noiseFlags.end(), [](std::int32_t f) { return f == 1; }) ? 1
                                                                                                                  : 0;
}

}  // namespace hushmark
