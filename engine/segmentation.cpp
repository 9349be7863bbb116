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
// analyseFrameSamples is analyseSegments(segmentFrame(...)) without the table of segments: each
// segment is read straight from the frame into the transform's work array.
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

// The segment count of segmentFrame: ceil((F - O) / hop), at least one for a non-empty frame.
std::int32_t segmentCountOf(std::int32_t L, std::int32_t O, std::int32_t F) {
    const std::int32_t hop = L - O;
    std::int32_t n = static_cast<std::int32_t>(std::ceil(static_cast<double>(F - O) / static_cast<double>(hop)));
    // The count above is 0 or negative when F <= O; every non-empty frame keeps one segment.
    if (F > 0 && n < 1) n = 1;
    if (n < 0) n = 0;
    return n;
}

// The first `count` samples of a segment of segmentLength; the rest of it is zeros.
struct SegmentSamples {
    const float* samples;
    std::int32_t count;
};

// The spectra of n segments of length L into spectra (magnitudes, and phases when withPhases),
// segmentOf(i) giving segment i; the flags are left to the detector.
template <typename SegmentOf>
void analyseInto(std::int32_t n, std::int32_t L, SegmentOf segmentOf, SegmentSpectra& spectra,
                 FrameWorkspace& workspace, bool withPhases) {
    std::vector<float>& work = workspace.transform;
    // Twice the smallest power of two >= L: for L a power of two the quotient is exactly
    // log2 L and N = 2 L.
    const auto N = static_cast<std::int32_t>(std::pow(2.0, std::ceil(std::log10(L) / std::log10(2.0)) + 1.0));
    const std::int32_t H = N / 2;
    assert(N >= FhtTransform::kMinLength && N <= FhtTransform::kMaxLength);

    // Every bin of every row is written below.
    spectra.magnitudes.reshapeForOverwrite(n, H);
    spectra.phases.reshapeForOverwrite(withPhases ? n : 0, withPhases ? H : 0);
    spectra.segmentCount = n;
    spectra.segmentLength = L;
    spectra.fftSize = N;

    const FhtTransform fht;
    work.resize(static_cast<std::size_t>(N));
    for (std::int32_t i = 0; i < n; ++i) {
        // The segment's samples, zero-padded to N, go straight into the work array; the transform
        // leaves no zero in place, so the padding is written anew for every segment.
        const SegmentSamples segment = segmentOf(i);
        fht.realForwardPadded(N, segment.samples, segment.count, work.data());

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
}

}  // namespace

void NoiseEngine::flagNoiseSegments(SegmentSpectra& spectra, float detectionThreshold, FrameWorkspace& workspace,
                                    std::span<float> margins) const {
    const std::int32_t n = spectra.segmentCount;
    detectNoiseSegments(spectra.magnitudes, n, spectra.fftSize, detectionThreshold, spectra.noiseFlags, workspace,
                        margins);
    spectra.anyNoise =
        std::any_of(spectra.noiseFlags.begin(), spectra.noiseFlags.end(), [](std::int32_t f) { return f == 1; }) ? 1
                                                                                                                  : 0;
}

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
    const std::int32_t n = segmentCountOf(L, O, F);
    set.segments.reshapeForOverwrite(n, L);
    set.segmentLength = L;
    set.segmentCount = n;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::int64_t start = static_cast<std::int64_t>(k) * hop;
        const std::int64_t available = std::min<std::int64_t>(L, F - start);
        const auto row = set.segments[k];
        std::copy_n(samples.begin() + start, available, row.begin());
        std::fill(row.begin() + available, row.end(), 0.0f);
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
    const std::int32_t L = segments.segmentLength;
    const auto segmentOf = [&segments, L](std::int32_t i) { return SegmentSamples{segments.segments[i].data(), L}; };
    analyseInto(segments.segmentCount, L, segmentOf, spectra, workspace, withPhases);
    flagNoiseSegments(spectra, detectionThreshold, workspace, margins);
}

void NoiseEngine::analyseFrameSamples(std::span<const float> samples, std::int32_t segmentLength,
                                      std::int32_t segmentOverlap, std::int32_t frameLength, float detectionThreshold,
                                      SegmentSpectra& spectra, FrameWorkspace& workspace, std::span<float> margins,
                                      bool withPhases) const {
    const std::int32_t L = segmentLength;
    const std::int32_t O = segmentOverlap;
    const std::int32_t F = frameLength;
    assert(L > O && O >= 0);
    assert(F <= 0 || samples.size() >= static_cast<std::size_t>(F));
    const std::int32_t hop = L - O;
    const float* const frame = samples.data();
    // Segment i as segmentFrame cuts it: its samples from i hop on, at most L of them and none
    // past the frame; the zeros that would complete it are part of the transform's padding.
    analyseInto(
        segmentCountOf(L, O, F), L,
        [frame, hop, L, F](std::int32_t i) {
            const std::int64_t start = static_cast<std::int64_t>(i) * hop;
            const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(L, F - start));
            return SegmentSamples{frame + start, count};
        },
        spectra, workspace, withPhases);
    flagNoiseSegments(spectra, detectionThreshold, workspace, margins);
}

}  // namespace hushmark
