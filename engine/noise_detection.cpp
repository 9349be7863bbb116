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
// Cost: a few passes over the n x N/2 magnitudes, plus N/2 powers for each candidate (double,
// several at a time in vector registers, within a few units in the last place of the library's
// pow) and N/2 float pow calls for the reference. Storage: four per-segment values, the flags and one reference row.
#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include "engine/double_math.h"
#include "engine/noise_engine.h"
#include "engine/vector_clones.h"

namespace hushmark {

namespace {

// A float running sum over a segment's bins is a chain of dependent additions; the helpers
// below run four segments' chains side by side, each still in bin order, so that the chains
// overlap instead of waiting on each other.
constexpr std::int32_t kSideBySide = 4;

// mean[i] = the float sum over k, in order, of 2 m[i][k] / N.
void segmentMeans(const RowTable& magnitudes, std::int32_t n, std::int32_t H, float floatN, float* mean) {
    std::int32_t i = 0;
    for (; i + kSideBySide <= n; i += kSideBySide) {
        const float* const m0 = magnitudes[i].data();
        const float* const m1 = magnitudes[i + 1].data();
        const float* const m2 = magnitudes[i + 2].data();
        const float* const m3 = magnitudes[i + 3].data();
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (std::int32_t k = 0; k < H; ++k) {
            s0 = s0 + 2.0f * m0[k] / floatN;
            s1 = s1 + 2.0f * m1[k] / floatN;
            s2 = s2 + 2.0f * m2[k] / floatN;
            s3 = s3 + 2.0f * m3[k] / floatN;
        }
        mean[i] = s0;
        mean[i + 1] = s1;
        mean[i + 2] = s2;
        mean[i + 3] = s3;
    }
    for (; i < n; ++i) {
        const float* const m = magnitudes[i].data();
        float sum = 0.0f;
        for (std::int32_t k = 0; k < H; ++k) sum = sum + 2.0f * m[k] / floatN;
        mean[i] = sum;
    }
}

// One bin's share of the excess: d = m - floor counts as not above the floor when d <= 0 and
// then adds nothing; otherwise it adds d (a NaN d adds itself, as an addition would). Adding +0
// leaves the sum as it is, since it starts at +0 and never becomes -0.
inline float excessOf(float d) { return d <= 0.0f ? 0.0f : d; }

// excess[i] = the float sum, in bin order, of the d above the floor, and notAbove[i] the count
// of bins whose d is not, without data-dependent branches.
void segmentExcesses(const RowTable& magnitudes, std::int32_t n, std::int32_t H, float floor, float* excess,
                     std::int32_t* notAbove) {
    std::int32_t i = 0;
    for (; i + kSideBySide <= n; i += kSideBySide) {
        const float* const m0 = magnitudes[i].data();
        const float* const m1 = magnitudes[i + 1].data();
        const float* const m2 = magnitudes[i + 2].data();
        const float* const m3 = magnitudes[i + 3].data();
        float e0 = 0.0f, e1 = 0.0f, e2 = 0.0f, e3 = 0.0f;
        std::int32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        for (std::int32_t k = 0; k < H; ++k) {
            const float d0 = m0[k] - floor;
            const float d1 = m1[k] - floor;
            const float d2 = m2[k] - floor;
            const float d3 = m3[k] - floor;
            e0 = e0 + excessOf(d0);
            e1 = e1 + excessOf(d1);
            e2 = e2 + excessOf(d2);
            e3 = e3 + excessOf(d3);
            c0 += d0 <= 0.0f ? 1 : 0;
            c1 += d1 <= 0.0f ? 1 : 0;
            c2 += d2 <= 0.0f ? 1 : 0;
            c3 += d3 <= 0.0f ? 1 : 0;
        }
        excess[i] = e0;
        excess[i + 1] = e1;
        excess[i + 2] = e2;
        excess[i + 3] = e3;
        notAbove[i] = c0;
        notAbove[i + 1] = c1;
        notAbove[i + 2] = c2;
        notAbove[i + 3] = c3;
    }
    for (; i < n; ++i) {
        const float* const m = magnitudes[i].data();
        float e = 0.0f;
        std::int32_t c = 0;
        for (std::int32_t k = 0; k < H; ++k) {
            const float d = m[k] - floor;
            e = e + excessOf(d);
            c += d <= 0.0f ? 1 : 0;
        }
        excess[i] = e;
        notAbove[i] = c;
    }
}

// powers[k] = pow(m[k], x) in double for k < count, several at a time in vector registers
// (powOfMagnitude: within a few units in the last place of the library's pow).
HUSHMARK_VECTOR_CLONES void magnitudePowers(const float* __restrict m, std::int32_t count, double x,
                                            double* __restrict powers) {
    for (std::int32_t k = 0; k < count; ++k) powers[k] = powOfMagnitude(static_cast<double>(m[k]), x);
}

}  // namespace

float NoiseEngine::spectralFlatness(const RowTable& magnitudes, std::int32_t fftSize, std::int32_t segment) const {
    const std::int32_t H = fftSize / 2;
    const auto m = magnitudes[segment];
    double G = 1.0;
    double A = 0.0;
    const double x = 2.0 / fftSize;
    // The powers come a block at a time; the product and the sum still run bin by bin in order.
    constexpr std::int32_t kBlock = 256;
    std::array<double, kBlock> powers;
    for (std::int32_t k0 = 0; k0 < H; k0 += kBlock) {
        const std::int32_t count = std::min(kBlock, H - k0);
        magnitudePowers(m.data() + k0, count, x, powers.data());
        for (std::int32_t j = 0; j < count; ++j) {
            G = powers[static_cast<std::size_t>(j)] * G;  // the running product of m^(1/H) is the geometric mean
            A = A + static_cast<double>(m[static_cast<std::size_t>(k0 + j)]);
        }
    }
    A = 2.0 * A / fftSize;
    return static_cast<float>(10.0 * std::log(G / A));
}

std::vector<std::int32_t> NoiseEngine::detectNoiseSegments(const RowTable& magnitudes, std::int32_t segmentCount,
                                                           std::int32_t fftSize, float detectionThreshold) const {
    const std::int32_t n = segmentCount;
    const std::int32_t N = fftSize;
    const std::int32_t H = N / 2;
    std::vector<std::int32_t> flags(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    if (n <= 2) return flags;

    const auto at = [](std::int32_t i) { return static_cast<std::size_t>(i); };
    const float floatN = static_cast<float>(N);
    const float floatCount = static_cast<float>(n);

    // 1. Mean magnitude of every segment; the floor is the first smallest one.
    std::vector<float> mean(at(n));
    segmentMeans(magnitudes, n, H, floatN, mean.data());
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
    segmentExcesses(magnitudes, n, H, floor, excess.data(), notAbove.data());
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
    for (std::int32_t j = 0; j < n; ++j) {
        if (static_cast<double>(excess[at(j)]) < candidateBound && occupancy[at(j)] < meanOccupancy) {
            flags[at(j)] = 1;
            flatness[at(j)] = spectralFlatness(magnitudes, N, j);
        } else if (excess[at(j)] > meanExcess) {
            const auto m = magnitudes[j];
            for (std::int32_t k = 0; k < H; ++k) reference[at(k)] = reference[at(k)] + m[at(k)];
            ++referenceCount;
        }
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
    return flags;
}

}  // namespace hushmark
