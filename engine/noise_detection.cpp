// Noise-segment detection: which segments of a frame hold background noise only.
//
// Computes: a segment is a candidate when it is quiet relative to the rest of its frame: its
// smoothed excess (magnitude summed above the quietest segment's mean level) lies below
// e_min + D/2, and fewer of its bins lie above that level than on average. A candidate is
// confirmed when its spectral flatness, 10 ln(geometric mean / arithmetic mean), exceeds the
// flatness of the mean spectrum of the loud segments (smoothed excess above the frame's mean)
// by at least the threshold T. Every running sum is a float rounded at each step, in the order
// written below; the flatness of a candidate is formed in double, that of the loud reference
// in single precision. IEEE zeros, infinities and NaNs decide the outcome in the corner cases:
// a zero magnitude in a candidate gives -inf (flag cleared), a zero in the reference gives
// -inf (every finite candidate confirmed), an all-zero candidate or an empty reference gives
// NaN (flag cleared). Nothing here may be compiled with -ffast-math.
//
// The detection is a chain of small kernels, each of the shape (out, in, n) with its formula in
// one line, run in this order: segment means, the floor, excess and occupancy, smoothing of the
// excesses, the frame statistics, candidate choice with the reference, candidate flatness,
// reference flatness, confirmation (and, when asked for, the candidates' margins s_j - s_R).
// The kernels write into caller-provided outputs and scratch
// (DetectionScratch) and allocate nothing.
//
// A frame of one or two segments has no smoothed excesses and no defined candidate bound: it
// gets no noise-only segment (all flags 0).
//
// Preconditions: magnitudes holds segmentCount rows of at least fftSize/2 bins; fftSize is a
// power of two >= 4. The threshold may be any float, negative or zero included.
//
// Cost: two passes over the n x N/2 magnitudes (terms formed in vector registers, the float sums
// of eight segments side by side), plus N/2 powers for each candidate (double, several at a time
// in vector registers, within a few units in the last place of the library's pow; the products
// of four candidates side by side) and N/2 float pow calls for the reference. Storage: four
// per-segment values, the flags, one reference row and blocks of 256 terms and powers.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/double_math.h"
#include "engine/noise_engine.h"
#include "engine/vector_clones.h"

namespace hushmark {

namespace {

// A float running sum over a segment's bins is a chain of dependent additions. The sums below
// run the chains of eight segments side by side, each still in bin order, so that they overlap
// instead of waiting on each other; each segment's terms are first formed a block of bins at a
// time, in vector registers, by a term kernel of the shape (out, in, count).
constexpr std::int32_t kSideBySide = 8;
constexpr std::int32_t kSpan = 256;  // bins per block of terms or powers
// Candidates whose flatness products and sums run side by side.
constexpr std::int32_t kFlatnessLanes = 4;

// The working storage of one detection of n segments of H bins: the workspace's detection
// buffers, each made the size it needs and zeroed, as fresh ones would be (they keep their
// storage from one frame to the next). The kernels only write into them.
struct DetectionScratch {
    DetectionScratch(FrameWorkspace& w, std::int32_t n, std::int32_t H)
        : means(fresh(w.detectionMeans, n)), excess(fresh(w.detectionExcess, n)),
          occupancy(fresh(w.detectionOccupancy, n)), flatness(fresh(w.detectionFlatness, n)),
          notAbove(fresh(w.detectionNotAbove, n)), candidates(fresh(w.detectionCandidates, n)),
          reference(fresh(w.detectionReference, H)), terms(fresh(w.detectionTerms, kSideBySide * kSpan)),
          powers(fresh(w.detectionPowers, kFlatnessLanes * kSpan)) {}

    template <typename T>
    static std::vector<T>& fresh(std::vector<T>& buffer, std::int32_t count) {
        buffer.assign(static_cast<std::size_t>(std::max(count, 0)), T{});
        return buffer;
    }

    std::vector<float>& means;                // mu_i
    std::vector<float>& excess;               // e_i, smoothed in place
    std::vector<float>& occupancy;            // p_i
    std::vector<float>& flatness;             // s_j of the candidates
    std::vector<std::int32_t>& notAbove;      // bins of segment i not above the floor
    std::vector<std::int32_t>& candidates;    // the candidates' indices, ascending
    std::vector<float>& reference;            // R[k]
    std::vector<float>& terms;                // kSideBySide blocks of kSpan terms
    std::vector<double>& powers;              // kFlatnessLanes blocks of kSpan powers
};

// ---- term kernels: one block of one segment's bins ----

// out[k] = 2 m[k] / N, the terms of a segment's mean.
HUSHMARK_VECTOR_CLONES void meanTerms(float* __restrict out, const float* __restrict m, std::int32_t count,
                                      float floatN) {
    for (std::int32_t k = 0; k < count; ++k) out[k] = 2.0f * m[k] / floatN;
}

// out[k] = max(m[k] - floor, 0), the terms of a segment's excess (a NaN difference is kept, as
// an addition would keep it; adding +0 leaves a sum that starts at +0 as it is); returns the
// number of bins not above the floor, #{k : m[k] - floor <= 0} (an integer count, the same in
// any order).
HUSHMARK_VECTOR_CLONES std::int32_t excessTerms(float* __restrict out, const float* __restrict m, std::int32_t count,
                                                float floor) {
    std::int32_t notAbove = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const float d = m[k] - floor;
        out[k] = d <= 0.0f ? 0.0f : d;
        notAbove += d <= 0.0f ? 1 : 0;
    }
    return notAbove;
}

// sums[r] = sums[r] + terms[r][j] for j = 0 .. count - 1 in order, the kSideBySide chains side
// by side.
void addInOrder(std::array<float, kSideBySide>& sums, const std::array<const float*, kSideBySide>& terms,
                std::int32_t count) {
    float s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
    float s4 = sums[4], s5 = sums[5], s6 = sums[6], s7 = sums[7];
    const float* const t0 = terms[0];
    const float* const t1 = terms[1];
    const float* const t2 = terms[2];
    const float* const t3 = terms[3];
    const float* const t4 = terms[4];
    const float* const t5 = terms[5];
    const float* const t6 = terms[6];
    const float* const t7 = terms[7];
    for (std::int32_t j = 0; j < count; ++j) {
        s0 = s0 + t0[j];
        s1 = s1 + t1[j];
        s2 = s2 + t2[j];
        s3 = s3 + t3[j];
        s4 = s4 + t4[j];
        s5 = s5 + t5[j];
        s6 = s6 + t6[j];
        s7 = s7 + t7[j];
    }
    sums = {s0, s1, s2, s3, s4, s5, s6, s7};
}

// sums[i] = the float sum, over k in order from +0, of the terms makeTerms(out, m[i] + k0, count)
// forms from row i's bins, and counts[i] = the sum of what it returns for row i; for the n rows,
// kSideBySide of them side by side. terms is scratch for kSideBySide blocks of kSpan terms.
template <typename MakeTerms>
void rowSumsInOrder(std::span<float> sums, std::span<std::int32_t> counts, const RowTable& magnitudes,
                    std::int32_t n, std::int32_t H, MakeTerms makeTerms, std::span<float> terms) {
    for (std::int32_t i0 = 0; i0 < n; i0 += kSideBySide) {
        const std::int32_t rows = std::min(kSideBySide, n - i0);
        // Lanes past the last row repeat lane 0's terms; their sums are not kept.
        std::array<const float*, kSideBySide> lanes;
        for (std::int32_t r = 0; r < kSideBySide; ++r) {
            lanes[static_cast<std::size_t>(r)] = terms.data() + (r < rows ? r : 0) * kSpan;
        }
        std::array<float, kSideBySide> rowSums{};
        std::array<std::int32_t, kSideBySide> rowCounts{};
        for (std::int32_t k0 = 0; k0 < H; k0 += kSpan) {
            const std::int32_t count = std::min(kSpan, H - k0);
            for (std::int32_t r = 0; r < rows; ++r) {
                rowCounts[static_cast<std::size_t>(r)] +=
                    makeTerms(terms.data() + r * kSpan, magnitudes[i0 + r].data() + k0, count);
            }
            addInOrder(rowSums, lanes, count);
        }
        for (std::int32_t r = 0; r < rows; ++r) {
            sums[static_cast<std::size_t>(i0 + r)] = rowSums[static_cast<std::size_t>(r)];
            counts[static_cast<std::size_t>(i0 + r)] = rowCounts[static_cast<std::size_t>(r)];
        }
    }
}

// ---- the detector's steps ----

// mean[i] = sum_k 2 m[i][k] / N.
void segmentMeans(std::span<float> mean, const RowTable& magnitudes, std::int32_t n, std::int32_t N,
                  DetectionScratch& scratch) {
    const float floatN = static_cast<float>(N);
    rowSumsInOrder(
        mean, scratch.notAbove, magnitudes, n, N / 2,
        [floatN](float* out, const float* m, std::int32_t count) {
            meanTerms(out, m, count, floatN);
            return 0;
        },
        scratch.terms);
}

// floor = the first smallest mean[i] (a later equal value keeps the earlier one).
float firstSmallest(std::span<const float> mean) {
    float floor = mean[0];
    for (std::size_t i = 1; i < mean.size(); ++i) {
        if (mean[i] < floor) floor = mean[i];
    }
    return floor;
}

// excess[i] = sum_k max(m[i][k] - floor, 0);  occupancy[i] = (H - #{k : m[i][k] - floor <= 0}) 2 / N.
void excessAndOccupancy(std::span<float> excess, std::span<float> occupancy, const RowTable& magnitudes,
                        float floor, std::int32_t n, std::int32_t N, DetectionScratch& scratch) {
    const std::int32_t H = N / 2;
    rowSumsInOrder(
        excess, scratch.notAbove, magnitudes, n, H,
        [floor](float* out, const float* m, std::int32_t count) { return excessTerms(out, m, count, floor); },
        scratch.terms);
    const float floatN = static_cast<float>(N);
    for (std::int32_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        occupancy[at] = static_cast<float>(H - scratch.notAbove[at]) * 2.0f / floatN;
    }
}

struct SmoothedExcess {
    float mean = 0.0f;     // e-bar = sum of e'_i / n, in order
    float minimum = 0.0f;  // e_min
};

// e'_0 = 2 e_0/3 + e_1/3;  e'_i = e_i/2 + (e_{i+1} + e'_{i-1})/4;  e'_{n-1} = 2 e_{n-1}/3 + e'_{n-2}/3
// (n >= 3), in place from left to right, so that the left neighbour is already smoothed. The same
// sweep sums e'_i / n into the mean and tracks e_min, which of the last two only the smaller may
// lower (equal values leave it alone).
SmoothedExcess smoothExcess(std::span<float> e, std::int32_t n) {
    const float floatCount = static_cast<float>(n);
    SmoothedExcess result;
    float& mean = result.mean;
    float& minimum = result.minimum;
    e[0] = 2.0f * e[0] / 3.0f + e[1] / 3.0f;
    mean = mean + e[0] / floatCount;
    minimum = e[0];
    for (std::size_t i = 2; i < static_cast<std::size_t>(n); ++i) {
        e[i - 1] = 0.5f * e[i - 1] + 0.25f * (e[i] + e[i - 2]);
        mean = mean + e[i - 1] / floatCount;
        if (i + 1 < static_cast<std::size_t>(n) && e[i - 1] < minimum) minimum = e[i - 1];
    }
    const std::size_t last = static_cast<std::size_t>(n - 1);
    e[last] = 2.0f * e[last] / 3.0f + e[last - 1] / 3.0f;
    mean = mean + e[last] / floatCount;
    if (e[last] < e[last - 1] && e[last] < minimum) {
        minimum = e[last];
    } else if (e[last - 1] < e[last] && e[last - 1] < minimum) {
        minimum = e[last - 1];
    }
    return result;
}

// mean = (sum of values in order) / n.
float meanInOrder(std::span<const float> values) {
    float sum = 0.0f;
    for (const float v : values) sum = sum + v;
    return sum / static_cast<float>(values.size());
}

// D = sum_i |e_i - e-bar|, a total, not a mean. (|x| is the square root of the square in double
// as well: for a float x that square is exact and its root is exactly |x|.)
float totalDeviation(std::span<const float> excess, float mean) {
    float deviation = 0.0f;
    for (const float e : excess) deviation = deviation + std::fabs(e - mean);
    return deviation;
}

// reference[k] = reference[k] + m[k].
HUSHMARK_VECTOR_CLONES void addRow(float* __restrict reference, const float* __restrict m, std::int32_t count) {
    for (std::int32_t k = 0; k < count; ++k) reference[k] = reference[k] + m[k];
}

struct Choice {
    std::int32_t candidateCount = 0;
    std::int32_t referenceCount = 0;  // c
};

// flag_j = [e_j < e_min + D/2 (in double) and p_j < p-bar];  R = sum of m_j over the others with
// e_j > e-bar. Writes the flags, the candidates' indices in ascending order and R (which must
// start at 0).
Choice chooseCandidates(std::span<std::int32_t> flags, std::span<std::int32_t> candidates, std::span<float> reference,
                        const RowTable& magnitudes, std::span<const float> excess, std::span<const float> occupancy,
                        const SmoothedExcess& smoothed, float deviation, float meanOccupancy) {
    const double bound = static_cast<double>(smoothed.minimum) + 0.5 * static_cast<double>(deviation);
    const auto H = static_cast<std::int32_t>(reference.size());
    Choice choice;
    for (std::size_t j = 0; j < flags.size(); ++j) {
        if (static_cast<double>(excess[j]) < bound && occupancy[j] < meanOccupancy) {
            flags[j] = 1;
            candidates[static_cast<std::size_t>(choice.candidateCount++)] = static_cast<std::int32_t>(j);
        } else {
            flags[j] = 0;
            if (excess[j] > smoothed.mean) {
                addRow(reference.data(), magnitudes[static_cast<std::int32_t>(j)].data(), H);
                ++choice.referenceCount;
            }
        }
    }
    return choice;
}

// powers[k] = pow(m[k], x) in double for k < count, several at a time in vector registers
// (powOfMagnitude: within a few units in the last place of the library's pow). When every
// magnitude of the block is positive and finite (the usual case), powOfMagnitude is exactly
// exp(x log m), so that alone is computed, without the zero, infinity and NaN results it would
// form and discard for every bin (one of them a division). The logarithms and the
// exponentials run as two sweeps: each loop body is then short enough for the processor to
// overlap many bins' long chains of dependent operations.
HUSHMARK_VECTOR_CLONES void magnitudePowers(double* __restrict powers, const float* __restrict m, std::int32_t count,
                                            double x) {
    std::int32_t special = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const double v = m[k];
        special |= ((v > 0.0) & (v < 1.0 / 0.0)) ? 0 : 1;
    }
    if (special == 0) {
        for (std::int32_t k = 0; k < count; ++k) powers[k] = x * doublemath::logKernel(static_cast<double>(m[k]));
        for (std::int32_t k = 0; k < count; ++k) powers[k] = doublemath::expKernel(powers[k]);
    } else {
        for (std::int32_t k = 0; k < count; ++k) powers[k] = powOfMagnitude(static_cast<double>(m[k]), x);
    }
}

// flatness[r] = 10 ln(G / (2 A / N)) of up to kFlatnessLanes rows of H magnitudes, G the running
// product of m^(2/N) (the geometric mean) and A the running sum of m, both in double and in bin
// order. The rows' chains run side by side (a product or a sum waits for the one before it;
// chains of different rows do not). powers is scratch for kFlatnessLanes blocks of kSpan.
void flatnessOfRows(float* flatness, const float* const* rows, std::int32_t rowCount, std::int32_t fftSize,
                    std::span<double> powers) {
    const std::int32_t H = fftSize / 2;
    const double x = 2.0 / fftSize;
    // Lanes past the last row repeat lane 0; their results are not kept.
    std::array<const float*, kFlatnessLanes> m;
    std::array<const double*, kFlatnessLanes> p;
    for (std::int32_t r = 0; r < kFlatnessLanes; ++r) {
        const std::int32_t lane = r < rowCount ? r : 0;
        m[static_cast<std::size_t>(r)] = rows[lane];
        p[static_cast<std::size_t>(r)] = powers.data() + lane * kSpan;
    }
    double G0 = 1.0, G1 = 1.0, G2 = 1.0, G3 = 1.0;
    double A0 = 0.0, A1 = 0.0, A2 = 0.0, A3 = 0.0;
    for (std::int32_t k0 = 0; k0 < H; k0 += kSpan) {
        const std::int32_t count = std::min(kSpan, H - k0);
        for (std::int32_t r = 0; r < rowCount; ++r) magnitudePowers(powers.data() + r * kSpan, rows[r] + k0, count, x);
        const float* const m0 = m[0] + k0;
        const float* const m1 = m[1] + k0;
        const float* const m2 = m[2] + k0;
        const float* const m3 = m[3] + k0;
        for (std::int32_t j = 0; j < count; ++j) {
            G0 = p[0][j] * G0;
            G1 = p[1][j] * G1;
            G2 = p[2][j] * G2;
            G3 = p[3][j] * G3;
            A0 = A0 + static_cast<double>(m0[j]);
            A1 = A1 + static_cast<double>(m1[j]);
            A2 = A2 + static_cast<double>(m2[j]);
            A3 = A3 + static_cast<double>(m3[j]);
        }
    }
    const std::array<double, kFlatnessLanes> G{G0, G1, G2, G3};
    const std::array<double, kFlatnessLanes> A{A0, A1, A2, A3};
    for (std::int32_t r = 0; r < rowCount; ++r) {
        const double mean = 2.0 * A[static_cast<std::size_t>(r)] / fftSize;
        flatness[r] = static_cast<float>(10.0 * std::log(G[static_cast<std::size_t>(r)] / mean));
    }
}

// flatness[j] = 10 ln(G_j / A_j) in double for every candidate j, kFlatnessLanes at a time.
void candidateFlatness(std::span<float> flatness, std::span<const std::int32_t> candidates, const RowTable& magnitudes,
                       std::int32_t N, std::span<double> powers) {
    for (std::size_t c0 = 0; c0 < candidates.size(); c0 += kFlatnessLanes) {
        const std::size_t rowCount = std::min(candidates.size() - c0, static_cast<std::size_t>(kFlatnessLanes));
        std::array<const float*, kFlatnessLanes> rows{};
        std::array<float, kFlatnessLanes> values{};
        for (std::size_t r = 0; r < rowCount; ++r) rows[r] = magnitudes[candidates[c0 + r]].data();
        flatnessOfRows(values.data(), rows.data(), static_cast<std::int32_t>(rowCount), N, powers);
        for (std::size_t r = 0; r < rowCount; ++r) flatness[static_cast<std::size_t>(candidates[c0 + r])] = values[r];
    }
}

// R[k] = R[k] / c, then s_R = 10 ln(G / (2 A / N)) with G = prod R[k]^(2/N) and A = sum R[k], in
// single precision throughout. An empty reference divides 0 by 0: s_R is NaN.
float referenceFlatness(std::span<float> reference, std::int32_t count, std::int32_t N) {
    const float floatCount = static_cast<float>(count);
    for (float& r : reference) r = r / floatCount;
    static_assert(std::is_same_v<decltype(std::pow(1.0f, 1.0f)), float>, "the reference needs the float pow");
    float G = 1.0f;
    float A = 0.0f;
    const float x = static_cast<float>(2.0 / N);
    for (const float r : reference) {
        G = std::pow(r, x) * G;
        A = A + r;
    }
    A = 2.0f * A / static_cast<float>(N);
    return 10.0f * std::log(G / A);
}

// flag_j = flag_j and [s_j - s_R >= T] (a NaN difference fails the comparison).
void confirm(std::span<std::int32_t> flags, std::span<const float> flatness, float referenceFlatness, float threshold) {
    for (std::size_t j = 0; j < flags.size(); ++j) {
        if (flags[j] == 1 && !(flatness[j] - referenceFlatness >= threshold)) flags[j] = 0;
    }
}

// margin_j = s_j - s_R for every candidate j where that is a number (the figure confirm compares
// with the threshold); the other entries keep what they hold (-infinity: no threshold flags them).
void candidateMargins(std::span<float> margins, std::span<const std::int32_t> candidates,
                      std::span<const float> flatness, float referenceFlatness) {
    for (const std::int32_t j : candidates) {
        const float margin = flatness[static_cast<std::size_t>(j)] - referenceFlatness;
        if (!std::isnan(margin)) margins[static_cast<std::size_t>(j)] = margin;
    }
}

// The whole detection of n >= 3 segments into flags (n entries) and, when margins is not empty,
// their margins, with scratch made for n and N/2.
void detectInto(std::span<std::int32_t> flags, std::span<float> margins, const RowTable& magnitudes, std::int32_t n,
                std::int32_t N, float threshold, DetectionScratch& scratch) {
    const std::span<float> mean(scratch.means);
    const std::span<float> excess(scratch.excess);
    const std::span<float> occupancy(scratch.occupancy);
    segmentMeans(mean, magnitudes, n, N, scratch);
    const float floor = firstSmallest(mean);
    excessAndOccupancy(excess, occupancy, magnitudes, floor, n, N, scratch);
    const SmoothedExcess smoothed = smoothExcess(excess, n);
    const float meanOccupancy = meanInOrder(occupancy);
    const float deviation = totalDeviation(excess, smoothed.mean);
    std::fill(scratch.reference.begin(), scratch.reference.end(), 0.0f);
    const Choice choice = chooseCandidates(flags, scratch.candidates, scratch.reference, magnitudes, excess, occupancy,
                                           smoothed, deviation, meanOccupancy);
    const std::span<const std::int32_t> candidates(scratch.candidates.data(),
                                                   static_cast<std::size_t>(choice.candidateCount));
    candidateFlatness(scratch.flatness, candidates, magnitudes, N, scratch.powers);
    const float sR = referenceFlatness(scratch.reference, choice.referenceCount, N);
    confirm(flags, scratch.flatness, sR, threshold);
    if (!margins.empty()) candidateMargins(margins, candidates, scratch.flatness, sR);
}

}  // namespace

float NoiseEngine::spectralFlatness(const RowTable& magnitudes, std::int32_t fftSize, std::int32_t segment) const {
    const float* const row = magnitudes[segment].data();
    std::vector<double> powers(static_cast<std::size_t>(kFlatnessLanes * kSpan));
    float flatness = 0.0f;
    flatnessOfRows(&flatness, &row, 1, fftSize, powers);
    return flatness;
}

std::vector<std::int32_t> NoiseEngine::detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount,
                                                           std::int32_t fftSize, float detectionThreshold,
                                                           std::span<float> margins) const {
    std::vector<std::int32_t> flags;
    FrameWorkspace workspace;
    detectNoiseSegments(magnitudes, segmentCount, fftSize, detectionThreshold, flags, workspace, margins);
    return flags;
}

void NoiseEngine::detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount, std::int32_t fftSize,
                                      float detectionThreshold, std::vector<std::int32_t>& flags,
                                      FrameWorkspace& workspace, std::span<float> margins) const {
    const std::int32_t n = segmentCount;
    flags.assign(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    // Margins, for a caller that asks: -infinity unless the confirmation finds a number.
    std::fill(margins.begin(), margins.end(), -std::numeric_limits<float>::infinity());
    if (n <= 2) return;
    DetectionScratch scratch(workspace, n, fftSize / 2);
    detectInto(flags, margins, magnitudes, n, fftSize, detectionThreshold, scratch);
}

}  // namespace hushmark
