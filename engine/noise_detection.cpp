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
// per-segment values, the flags, one reference row and blocks of 256 terms.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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
// time, in vector registers, by an (out, in, count) kernel.
constexpr std::int32_t kSideBySide = 8;
constexpr std::int32_t kSpan = 256;  // bins per block of terms

// out[k] = 2 m[k] / N, the terms of a segment's mean.
HUSHMARK_VECTOR_CLONES void meanTerms(const float* __restrict m, std::int32_t count, float floatN,
                                      float* __restrict out) {
    for (std::int32_t k = 0; k < count; ++k) out[k] = 2.0f * m[k] / floatN;
}

// One bin's share of the excess: d = m - floor counts as not above the floor when d <= 0 and
// then adds nothing; otherwise it adds d (a NaN d adds itself, as an addition would). Adding +0
// leaves the sum as it is, since it starts at +0 and never becomes -0.
inline float excessOf(float d) { return d <= 0.0f ? 0.0f : d; }

// out[k] = the excess share of m[k] over floor; returns the number of bins not above it (an
// integer count, the same in any order).
HUSHMARK_VECTOR_CLONES std::int32_t excessTerms(const float* __restrict m, std::int32_t count, float floor,
                                                float* __restrict out) {
    std::int32_t notAbove = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        const float d = m[k] - floor;
        out[k] = excessOf(d);
        notAbove += d <= 0.0f ? 1 : 0;
    }
    return notAbove;
}

// sums[r] = sums[r] + terms[r][j] for j = 0 .. count - 1 in order, for the kSideBySide lanes.
void addInOrder(const std::array<const float*, kSideBySide>& terms, std::int32_t count,
                std::array<float, kSideBySide>& sums) {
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

// sum[i] = the float sum, over k in order starting from +0, of the terms that makeTerms(m, count,
// out) forms from row i's bins (it returns an integer, added up per row into counts[i]).
template <typename MakeTerms>
void sumTermsInOrder(const RowTable& magnitudes, std::int32_t n, std::int32_t H, MakeTerms makeTerms, float* sum,
                     std::int32_t* counts) {
    std::vector<float> block(static_cast<std::size_t>(kSideBySide * kSpan));
    for (std::int32_t i0 = 0; i0 < n; i0 += kSideBySide) {
        const std::int32_t rows = std::min(kSideBySide, n - i0);
        // Lanes past the last row repeat lane 0's terms; their sums are not kept.
        std::array<const float*, kSideBySide> terms;
        for (std::int32_t r = 0; r < kSideBySide; ++r) {
            terms[static_cast<std::size_t>(r)] = block.data() + (r < rows ? r : 0) * kSpan;
        }
        std::array<float, kSideBySide> sums{};
        std::array<std::int32_t, kSideBySide> rowCounts{};
        for (std::int32_t k0 = 0; k0 < H; k0 += kSpan) {
            const std::int32_t count = std::min(kSpan, H - k0);
            for (std::int32_t r = 0; r < rows; ++r) {
                rowCounts[static_cast<std::size_t>(r)] +=
                    makeTerms(magnitudes[i0 + r].data() + k0, count, block.data() + r * kSpan);
            }
            addInOrder(terms, count, sums);
        }
        for (std::int32_t r = 0; r < rows; ++r) {
            sum[i0 + r] = sums[static_cast<std::size_t>(r)];
            counts[i0 + r] = rowCounts[static_cast<std::size_t>(r)];
        }
    }
}

// reference[k] = reference[k] + m[k].
HUSHMARK_VECTOR_CLONES void addRow(const float* __restrict m, std::int32_t count, float* __restrict reference) {
    for (std::int32_t k = 0; k < count; ++k) reference[k] = reference[k] + m[k];
}

// powers[k] = pow(m[k], x) in double for k < count, several at a time in vector registers
// (powOfMagnitude: within a few units in the last place of the library's pow). When every
// magnitude of the block is positive and finite (the usual case), powOfMagnitude is exactly
// exp(x log m), so that alone is computed, without the zero, infinity and NaN results it would
// form and discard for every bin (one of them a division). The logarithms and the
// exponentials run as two sweeps: each loop body is then short enough for the processor to
// overlap many bins' long chains of dependent operations.
HUSHMARK_VECTOR_CLONES void magnitudePowers(const float* __restrict m, std::int32_t count, double x,
                                            double* __restrict powers) {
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

// The flatness of up to kFlatnessLanes rows of H magnitudes at once: for each, the running
// product G of m^(2/N) (the geometric mean) and the running sum A of m, both in double and in
// bin order, then 10 ln(G / (2 A / N)). The rows' chains run side by side (a product or a sum
// waits for the one before it; chains of different rows do not).
constexpr std::int32_t kFlatnessLanes = 4;

void spectralFlatnessOfRows(const float* const* rows, std::int32_t rowCount, std::int32_t fftSize, float* flatness) {
    const std::int32_t H = fftSize / 2;
    const double x = 2.0 / fftSize;
    // The powers come a block at a time; the products and the sums still run bin by bin in order.
    constexpr std::int32_t kBlock = 256;
    std::array<double, kFlatnessLanes * kBlock> powers;
    // Lanes past the last row repeat lane 0; their results are not kept.
    std::array<const float*, kFlatnessLanes> m;
    std::array<const double*, kFlatnessLanes> p;
    for (std::int32_t r = 0; r < kFlatnessLanes; ++r) {
        const std::int32_t lane = r < rowCount ? r : 0;
        m[static_cast<std::size_t>(r)] = rows[lane];
        p[static_cast<std::size_t>(r)] = powers.data() + lane * kBlock;
    }
    double G0 = 1.0, G1 = 1.0, G2 = 1.0, G3 = 1.0;
    double A0 = 0.0, A1 = 0.0, A2 = 0.0, A3 = 0.0;
    for (std::int32_t k0 = 0; k0 < H; k0 += kBlock) {
        const std::int32_t count = std::min(kBlock, H - k0);
        for (std::int32_t r = 0; r < rowCount; ++r) {
            magnitudePowers(rows[r] + k0, count, x, powers.data() + r * kBlock);
        }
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

}  // namespace

float NoiseEngine::spectralFlatness(const RowTable& magnitudes, std::int32_t fftSize, std::int32_t segment) const {
    const float* const row = magnitudes[segment].data();
    float flatness = 0.0f;
    spectralFlatnessOfRows(&row, 1, fftSize, &flatness);
    return flatness;
}

std::vector<std::int32_t> NoiseEngine::detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount,
                                                           std::int32_t fftSize, float detectionThreshold,
                                                           std::span<float> margins) const {
    const std::int32_t n = segmentCount;
    const std::int32_t N = fftSize;
    const std::int32_t H = N / 2;
    std::vector<std::int32_t> flags(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    // Margins, for a caller that asks: -infinity unless step 7 finds a number.
    std::fill(margins.begin(), margins.end(), -std::numeric_limits<float>::infinity());
    if (n <= 2) return flags;

    const auto at = [](std::int32_t i) { return static_cast<std::size_t>(i); };
    const float floatN = static_cast<float>(N);
    const float floatCount = static_cast<float>(n);

    // 1. Mean magnitude of every segment; the floor is the first smallest one.
    std::vector<float> mean(at(n));
    std::vector<std::int32_t> unused(at(n));
    sumTermsInOrder(
        magnitudes, n, H,
        [floatN](const float* m, std::int32_t count, float* out) {
            meanTerms(m, count, floatN, out);
            return 0;
        },
        mean.data(), unused.data());
    float floor = mean[0];
    for (std::int32_t i = 1; i < n; ++i) {
        if (mean[at(i)] < floor) floor = mean[at(i)];
    }

    // 2. Excess and occupancy per segment, with 3. the excesses smoothed in place as soon as
    // the right neighbour is known ([1 2 1]/4 inside, [2 1]/3 at both ends).
    std::vector<float> excess(at(n));
    std::vector<float> occupancy(at(n));
    float occupancySum = 0.0f;
    float meanExcess = 0.0f;  // e-bar: running sum of smoothed excess / n
    float minExcess = 0.0f;   // e_min, first set at i = 1
    std::vector<std::int32_t> notAbove(at(n));
    sumTermsInOrder(
        magnitudes, n, H,
        [floor](const float* m, std::int32_t count, float* out) { return excessTerms(m, count, floor, out); },
        excess.data(), notAbove.data());
    for (std::int32_t i = 0; i < n; ++i) {
        occupancy[at(i)] = static_cast<float>(H - notAbove[at(i)]) * 2.0f / floatN;
        occupancySum = occupancySum + occupancy[at(i)];

        float* const ex = excess.data();
        if (i == 1) {
            ex[0] = 2.0f * ex[0] / 3.0f + ex[1] / 3.0f;
            meanExcess = meanExcess + ex[0] / floatCount;
            minExcess = ex[0];
        } else if (i >= 2 && i <= n - 2) {
            ex[i - 1] = 0.5f * ex[i - 1] + 0.25f * (ex[i] + ex[i - 2]);
            meanExcess = meanExcess + ex[i - 1] / floatCount;
            if (ex[i - 1] < minExcess) minExcess = ex[i - 1];
        } else if (i == n - 1) {
            ex[i - 1] = 0.5f * ex[i - 1] + 0.25f * (ex[i] + ex[i - 2]);
            meanExcess = meanExcess + ex[i - 1] / floatCount;
            ex[i] = 2.0f * ex[i] / 3.0f + ex[i - 1] / 3.0f;
            meanExcess = meanExcess + ex[i] / floatCount;
            // Only the smaller of the last two may lower e_min; equal values leave it alone.
            if (ex[i] < ex[i - 1] && ex[i] < minExcess) {
                minExcess = ex[i];
            } else if (ex[i - 1] < ex[i] && ex[i - 1] < minExcess) {
                minExcess = ex[i - 1];
            }
        }
    }

    // 4. Frame statistics. D is the total (not mean) absolute deviation of the excesses.
    const float meanOccupancy = occupancySum / floatCount;
    float deviation = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        const double diff = excess[at(i)] - meanExcess;
        deviation = deviation + static_cast<float>(std::sqrt(diff * diff));
    }

    // 5. Candidates, and the reference: the sum of the loud non-candidates' spectra.
    const double candidateBound = static_cast<double>(minExcess) + 0.5 * static_cast<double>(deviation);
    std::vector<float> flatness(at(n), 0.0f);
    std::vector<float> reference(at(H), 0.0f);
    std::int32_t referenceCount = 0;
    std::vector<std::int32_t> candidates;
    for (std::int32_t j = 0; j < n; ++j) {
        if (static_cast<double>(excess[at(j)]) < candidateBound && occupancy[at(j)] < meanOccupancy) {
            flags[at(j)] = 1;
            candidates.push_back(j);
        } else if (excess[at(j)] > meanExcess) {
            addRow(magnitudes[j].data(), H, reference.data());
            ++referenceCount;
        }
    }
    // The candidates' flatness, kFlatnessLanes segments at a time.
    for (std::size_t c0 = 0; c0 < candidates.size(); c0 += kFlatnessLanes) {
        const std::size_t rowCount = std::min(candidates.size() - c0, static_cast<std::size_t>(kFlatnessLanes));
        std::array<const float*, kFlatnessLanes> rows{};
        std::array<float, kFlatnessLanes> values{};
        for (std::size_t r = 0; r < rowCount; ++r) rows[r] = magnitudes[candidates[c0 + r]].data();
        spectralFlatnessOfRows(rows.data(), static_cast<std::int32_t>(rowCount), N, values.data());
        for (std::size_t r = 0; r < rowCount; ++r) flatness[at(candidates[c0 + r])] = values[r];
    }

    // 6. Flatness of the mean reference spectrum, in single precision throughout. An empty
    // reference divides 0 by 0 here, and the NaN clears every candidate below.
    const float floatReferenceCount = static_cast<float>(referenceCount);
    for (float& r : reference) r = r / floatReferenceCount;
    static_assert(std::is_same_v<decltype(std::pow(1.0f, 1.0f)), float>, "the reference needs the float pow");
    float G = 1.0f;
    float A = 0.0f;
    const float x = static_cast<float>(2.0 / N);
    for (std::int32_t k = 0; k < H; ++k) {
        G = std::pow(reference[at(k)], x) * G;
        A = A + reference[at(k)];
    }
    A = 2.0f * A / floatN;
    const float referenceFlatness = 10.0f * std::log(G / A);

    // 7. Confirmation; a NaN difference fails the comparison and clears the flag.
    for (std::int32_t j = 0; j < n; ++j) {
        if (flags[at(j)] == 1 && !(flatness[at(j)] - referenceFlatness >= detectionThreshold)) flags[at(j)] = 0;
    }
    // The margins of the candidates: the same difference as compared above (a NaN, which no
    // threshold passes, stays -infinity).
    if (!margins.empty()) {
        for (const std::int32_t j : candidates) {
            const float margin = flatness[at(j)] - referenceFlatness;
            if (!std::isnan(margin)) margins[at(j)] = margin;
        }
    }
    return flags;
}

}  // namespace hushmark
