// Noise spectrum estimation: turns the noise-only segments of one frame into a NoiseEstimate.
//
// Each flagged segment's magnitude spectrum is smoothed by three passes of envelope-mean
// smoothing (the mean of the straight-line envelopes through its strict local maxima and
// through its strict local minima, both framed by bins 0 and H - 1). smoothedNoise is the mean
// of the smoothed spectra, meanNoise the mean of the raw ones, detailRatio their quotient.
//
// Preconditions: fftSize >= 4, every magnitude row holds fftSize/2 bins, and at least one
// noiseFlags entry equals 1 (the frame processor checks anyNoise); with none, the estimate is
// all zeros.
// Cost: per noise-only segment, three passes of one extrema scan, two interpolation sweeps and
// one averaging sweep over H bins; O(g H) time, O(H) working memory for g noise segments.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include "engine/noise_engine.h"

namespace hushmark {

namespace {

constexpr int kSmoothingPasses = 3;

// env := the straight-line envelope of w through the ascending bins in points, which start at 0
// and end at H - 1. Interpolation is formed in double and stored as float.
void buildEnvelope(std::span<const float> w, const std::vector<std::int32_t>& points, std::span<float> env) {
    const std::size_t last = w.size() - 1;
    for (std::size_t a = 0; a + 1 < points.size(); ++a) {
        const std::int32_t pa = points[a];
        const std::int32_t pb = points[a + 1];
        const double wa = w[static_cast<std::size_t>(pa)];
        const double slopeNumerator = static_cast<double>(w[static_cast<std::size_t>(pb)]) - wa;
        env[static_cast<std::size_t>(pa)] = w[static_cast<std::size_t>(pa)];
        for (std::int32_t u = pa + 1; u < pb; ++u) {
            env[static_cast<std::size_t>(u)] =
                static_cast<float>(static_cast<double>(u - pa) * slopeNumerator / static_cast<double>(pb - pa) + wa);
        }
    }
    env[last] = w[last];
}

}  // namespace

ExtremaLists NoiseEngine::findExtrema(std::span<const float> values, std::int32_t fftSize) const {
    const std::int32_t half = fftSize / 2;
    ExtremaLists lists;
    // Scratch with room for every bin and the two ends, left uninitialised; each bin's index is
    // written at the lists' ends and kept by advancing the count when the bin is an extremum,
    // so the scan has no branch that depends on the data (noise makes such branches
    // unpredictable). The lists then take the kept entries only.
    const std::size_t room = static_cast<std::size_t>(std::max(half, 0)) + 2;
    const auto scratch = std::make_unique_for_overwrite<std::int32_t[]>(2 * room);
    std::int32_t* const maxima = scratch.get();
    std::int32_t* const minima = scratch.get() + room;
    std::size_t maximaCount = 1;
    std::size_t minimaCount = 1;
    maxima[0] = 0;
    minima[0] = 0;
    for (std::int32_t k = 1; k + 1 < half; ++k) {
        const float left = values[static_cast<std::size_t>(k - 1)];
        const float centre = values[static_cast<std::size_t>(k)];
        const float right = values[static_cast<std::size_t>(k + 1)];
        // Strict on both sides: a bin equal to a neighbour (a plateau) is neither. A bin cannot
        // be both (left < centre and left > centre exclude each other).
        const bool isMaximum = (left < centre) & (right < centre);
        const bool isMinimum = (left > centre) & (right > centre);
        maxima[maximaCount] = k;
        minima[minimaCount] = k;
        maximaCount += isMaximum ? 1 : 0;
        minimaCount += isMinimum ? 1 : 0;
    }
    maxima[maximaCount++] = half - 1;
    minima[minimaCount++] = half - 1;
    lists.maxima.assign(maxima, maxima + maximaCount);
    lists.minima.assign(minima, minima + minimaCount);
    lists.maximaCount = static_cast<std::int32_t>(maximaCount);
    lists.minimaCount = static_cast<std::int32_t>(minimaCount);
    return lists;
}

NoiseEstimate NoiseEngine::estimateNoise(const SegmentSpectra& spectra) const {
    const std::size_t half = static_cast<std::size_t>(spectra.fftSize / 2);
    std::int32_t noiseCount = 0;
    for (std::int32_t s = 0; s < spectra.segmentCount; ++s) {
        if (spectra.noiseFlags[static_cast<std::size_t>(s)] == 1) {
            ++noiseCount;
        }
    }

    NoiseEstimate estimate;
    estimate.smoothedNoise.assign(half, 0.0f);
    estimate.detailRatio.assign(half, 0.0f);
    estimate.meanNoise.assign(half, 0.0f);
    if (noiseCount == 0) {
        return estimate;
    }
    const float count = static_cast<float>(noiseCount);

    // The smoothed rows are summed as they are produced, in ascending segment order: the same
    // float sums as keeping all g rows and adding them afterwards, in O(H) memory.
    std::vector<float> smoothedSum(half, 0.0f);
    std::vector<float> work(half);
    std::vector<float> upper(half);
    std::vector<float> lower(half);
    for (std::int32_t s = 0; s < spectra.segmentCount; ++s) {
        if (spectra.noiseFlags[static_cast<std::size_t>(s)] != 1) {
            continue;
        }
        const std::span<const float> row = spectra.magnitudes[s];
        for (std::size_t k = 0; k < half; ++k) {
            estimate.meanNoise[k] += row[k] / count;
        }
        work.assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(half));
        for (int pass = 0; pass < kSmoothingPasses; ++pass) {
            const ExtremaLists lists = findExtrema(work, spectra.fftSize);
            buildEnvelope(work, lists.maxima, upper);
            buildEnvelope(work, lists.minima, lower);
            for (std::size_t k = 0; k < half; ++k) {
                work[k] = (upper[k] + lower[k]) * 0.5f;
            }
        }
        for (std::size_t k = 0; k < half; ++k) {
            smoothedSum[k] += work[k];
        }
    }

    for (std::size_t k = 0; k < half; ++k) {
        estimate.smoothedNoise[k] = smoothedSum[k] / count;
        // Where smoothedNoise is 0 (every noise segment silent at and around this bin, e.g.
        // digital silence or band-limited noise) the ratio is 0/0 or x/0, and where it is tiny
        // the quotient can overflow. Nothing is known about the noise's detail there, so a
        // quotient that is not finite is stored as 0: such a bin subtracts nothing.
        const float ratio = estimate.meanNoise[k] / estimate.smoothedNoise[k];
        estimate.detailRatio[k] = std::isfinite(ratio) ? ratio : 0.0f;
    }
    return estimate;
}

}  // namespace hushmark
