// The noise-segment detector on small hand-made magnitude tables (N = 8, so H = 4 bins and
// every mean is a quarter of a row sum), where each frame statistic can be followed by hand; and
// against a plain detector written step by step, which it must match bit for bit on random
// frames.
// Notation in the comments: floor = smallest mean magnitude, e = raw excess (sum of the bins'
// amounts above the floor), e' = smoothed excess, p = occupancy (fraction of bins above the
// floor), pbar = mean occupancy, ebar = mean smoothed excess, D = total absolute deviation of
// e' from ebar, bound = e_min + D/2. A candidate needs e' < bound and p < pbar; a non-candidate
// with e' > ebar joins the reference; a candidate is kept when s - s_R >= T, s being
// 10 ln(geometric mean / arithmetic mean). Flatness values quoted below are rounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/double_math.h"
#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr std::int32_t kFftSize = 8;  // H = 4 bins per row

RowTable table(std::initializer_list<std::initializer_list<float>> rows) {
    RowTable t(static_cast<std::int32_t>(rows.size()), static_cast<std::int32_t>(rows.begin()->size()));
    std::int32_t i = 0;
    for (const auto& row : rows) {
        std::int32_t k = 0;
        for (const float v : row) t[i][static_cast<std::size_t>(k++)] = v;
        ++i;
    }
    return t;
}

std::vector<std::int32_t> detect(const RowTable& m, float threshold) {
    return NoiseEngine().detectNoiseSegments(m, m.rows(), kFftSize, threshold);
}

using Flags = std::vector<std::int32_t>;

struct DetectorCase {
    std::string name;
    RowTable magnitudes;
    float threshold;
    Flags expected;
};

void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

class DetectorCases : public testing::TestWithParam<DetectorCase> {};

TEST_P(DetectorCases, GivesTheHandComputedFlags) {
    const DetectorCase& c = GetParam();
    const Flags flags = detect(c.magnitudes, c.threshold);
    ASSERT_EQ(flags.size(), c.expected.size());
    for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], c.expected[i]) << "segment " << i;
}

std::vector<DetectorCase> detectorCases() {
    std::vector<DetectorCase> cases;

    // Digital silence: floor 0, every d is 0, every p is 0 = pbar, so no p < pbar; no e' > ebar.
    cases.push_back({"DigitalSilence", table({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}),
                     5.0f, {0, 0, 0, 0, 0}});

    // Three segments. Means 7/4, 5, 5/4: floor 1.25. Raw e = 2.75, 15.5, 0.75; p = 1/4, 1/2, 1/4,
    // pbar = 1/3. Smoothing:
    //   i = 1: e0' = 2(2.75)/3 + 15.5/3 = 7, e_min = 7
    //   i = 2: e1' = 15.5/2 + (0.75 + 7)/4 = 9.6875 (left neighbour already smoothed),
    //          e2' = 2(0.75)/3 + 9.6875/3 = 3.7292 (with the smoothed e1'); e2' < e1' and < e_min,
    //          so e_min = 3.7292.
    // ebar = 6.8056, D = 0.1944 + 2.8819 + 3.0764 = 6.1528, bound = 6.8056.
    // seg0: 7 >= bound, no candidate; 7 > ebar: reference. seg1: p = 1/2 >= pbar, reference.
    // seg2: 3.73 < bound and p = 1/4 < 1/3: candidate, s2 = -0.50 against s_R = -5.39 (mean of
    // seg0 and seg1 = {1, 1, 1.5, 10}): kept at T = 1.
    // Without the smoothing, with the raw e1 in e2', or with ebar taken from the raw excesses,
    // the bound rises above 7 and seg0 becomes a confirmed candidate too.
    cases.push_back({"ThreeSegmentSmoothing", table({{1, 1, 1, 4}, {1, 1, 2, 16}, {1, 1, 1, 2}}), 1.0f, {0, 0, 1}});

    // Four segments whose last two smoothed excesses are equal and below e_min: e_min stays.
    // Means 3.6875, 5.125, 2, 2.75: floor 2. Raw e = 9.75, 16.5, 3, 6; p = 1/4, 1/2, 1/4, 1/4,
    // pbar = 5/16. e0' = 19.5/3 + 16.5/3 = 12 = e_min; e1' = 8.25 + (3 + 12)/4 = 12 (not below);
    // e2' = 1.5 + (6 + 12)/4 = 6, e3' = 12/3 + 6/3 = 6: equal, so e_min stays 12.
    // ebar = 9, D = 3 + 3 + 3 + 3 = 12, bound = 18: seg0, seg2, seg3 are candidates; seg1
    // (p = 1/2) is the reference, and its zeros make s_R = -inf, so every candidate is kept.
    // Had the equal pair lowered e_min to 6, the bound would be 12 and seg0 (e0' = 12) would
    // have dropped out of the candidates.
    cases.push_back({"LastTwoSmoothedEqual", table({{1, 1, 1, 11.75f}, {0, 0, 10.25f, 10.25f}, {1, 1, 1, 5}, {1, 1, 1, 8}}),
                     0.0f, {1, 0, 1, 1}});

    // Ties on the bound and on ebar. Means 2.5, 7, 2: floor 2. Raw e = 2, 20, 0; p = 1/4, 1, 0,
    // pbar = 5/12. e0' = 4/3 + 20/3 = 8 = e_min; e1' = 10 + (0 + 8)/4 = 12; e2' = 0 + 12/3 = 4,
    // e_min = 4. ebar = (8 + 12 + 4)/3 = 8, D = 0 + 4 + 4 = 8, bound = 8 (all exact in float).
    // seg0: e0' = bound, no candidate; e0' = ebar, stays out of the reference. seg1: reference
    // alone, s_R = 10 ln(4 2^(1/2) / 7) = -2.13. seg2 (flat, s = 0): candidate, kept.
    // At T = 1 a bound taken as <= would make seg0 a candidate (s0 = -0.50, kept: 1.63 >= 1).
    // At T = 2 a reference taken as >= ebar would add seg0 and lift s_R to -1.59, dropping seg2.
    cases.push_back({"TieOnBoundAtT1", table({{2, 2, 2, 4}, {4, 4, 4, 16}, {2, 2, 2, 2}}), 1.0f, {0, 0, 1}});
    cases.push_back({"TieOnMeanExcessAtT2", table({{2, 2, 2, 4}, {4, 4, 4, 16}, {2, 2, 2, 2}}), 2.0f, {0, 0, 1}});

    // Tie on pbar. Floor 1; p = 0, 1/2, 1/2, 1, pbar = 1/2 exactly: seg1 and seg2 are no
    // candidates although their e' (1.67, 7.42) lie below the bound (12.44). seg0 (flat, s = 0)
    // is kept against s_R = -1.65; seg1 and seg2 (s = -0.59) would have been kept at T = 0.5 too.
    cases.push_back({"TieOnMeanOccupancy", table({{1, 1, 1, 1}, {1, 1, 2, 2}, {1, 1, 2, 2}, {4, 4, 4, 16}}), 0.5f,
                     {1, 0, 0, 0}});

    // Threshold 0 and below. Floor 1; candidates seg0 {1,1,1,1} (s = 0 exactly) and seg1
    // {1,1,1,2} (s = -0.50); reference seg2 {16,16,16,16} (s_R = 0 exactly: pow(16, 1/4) = 2).
    // T = 0 keeps the candidate exactly as flat as the reference; T = -1 also keeps the less flat
    // one; T = 0.25 keeps neither.
    cases.push_back({"ThresholdZero", table({{1, 1, 1, 1}, {1, 1, 1, 2}, {16, 16, 16, 16}}), 0.0f, {1, 0, 0}});
    cases.push_back({"ThresholdNegative", table({{1, 1, 1, 1}, {1, 1, 1, 2}, {16, 16, 16, 16}}), -1.0f, {1, 1, 0}});
    cases.push_back({"ThresholdPositive", table({{1, 1, 1, 1}, {1, 1, 1, 2}, {16, 16, 16, 16}}), 0.25f, {0, 0, 0}});

    // A zero magnitude in a candidate: G = 0, s = -inf, cleared even at T = -1000; the other
    // candidate (flat) is kept. Floor 1 (seg0 and seg1 tie; the first is kept).
    cases.push_back({"ZeroInCandidate", table({{0, 1, 1, 2}, {1, 1, 1, 1}, {16, 16, 16, 16}}), -1000.0f, {0, 1, 0}});

    // A zero in the reference spectrum: s_R = -inf confirms every finite candidate, even at
    // T = 1000. Candidates seg0 (s = 0) and seg1 (s = -1.31); reference seg2 (p = 3/4).
    cases.push_back({"ZeroInReference", table({{1, 1, 1, 1}, {1, 1, 1, 3}, {0, 16, 16, 16}}), 1000.0f, {1, 1, 0}});

    // All-zero candidates: 0/0 gives s = NaN, cleared at any threshold. Floor 0; the three silent
    // segments are candidates (e' = 0, 0, 16 < bound 32; p = 0 < 1/4), seg3 is the reference.
    cases.push_back({"AllZeroCandidates", table({{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {16, 16, 16, 16}}),
                     -1000.0f, {0, 0, 0, 0}});

    // Empty reference. Means 2.75, 1.5, 2: floor 1.5. Raw e = 6.5, 2, 3; p = 1/4, 1/2, 1/2,
    // pbar = 5/12. e0' = 13/3 + 2/3 = 5 = e_min; e1' = 1 + (3 + 5)/4 = 3; e2' = 2 + 1 = 3 (equal
    // pair, e_min stays 5). ebar = 11/3, D = 8/3, bound = 19/3: seg0 is a candidate with a finite
    // s0 = -4.92; seg1 and seg2 (p >= pbar) have e' = 3 < ebar, so c = 0, s_R = NaN and seg0 is
    // cleared even at T = -1000.
    cases.push_back({"EmptyReference", table({{1, 1, 1, 8}, {0, 1, 2, 3}, {1, 1, 3, 3}}), -1000.0f, {0, 0, 0}});

    // One or two segments: no smoothed excesses, no bound; no noise-only segment.
    cases.push_back({"OneSegment", table({{1, 1, 1, 1}}), -1000.0f, {0}});
    cases.push_back({"TwoSegments", table({{1, 1, 1, 1}, {0, 16, 16, 16}}), -1000.0f, {0, 0}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(HandMadeFrames, DetectorCases, testing::ValuesIn(detectorCases()),
                         [](const testing::TestParamInfo<DetectorCase>& info) { return info.param.name; });

// s_j - s_R exactly equal to T keeps the flag. Floor 1; raw e = 0, 0, 15; e' = 0, 3.75, 11.25,
// ebar = 5, bound = 0 + 12.5/2 = 6.25: seg0 and seg1 (all ones, s = 0 exactly) are candidates,
// seg2 {1,1,1,16} (p = 1/4 >= pbar = 1/12) is the reference. Its single-precision flatness is
// s_R = 10 ln(G / A) with G = 1 * 1 * 1 * 2 (pow(16, 1/4) = 2 exactly) and A = 2 * 19 / 8 = 4.75,
// formed here in the same float operations, so the difference 0 - s_R is exactly -s_R.
TEST(DetectorThreshold, DifferenceEqualToThresholdKeepsTheFlag) {
    ASSERT_EQ(std::pow(16.0f, 0.25f), 2.0f);
    const float referenceFlatness = 10.0f * std::log(2.0f / 4.75f);
    const RowTable m = table({{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 16}});
    const float exactThreshold = 0.0f - referenceFlatness;
    EXPECT_EQ(detect(m, exactThreshold), (Flags{1, 1, 0}));
    EXPECT_EQ(detect(m, std::nextafter(exactThreshold, std::numeric_limits<float>::infinity())), (Flags{0, 0, 0}));
}

// A larger frame (N = 16384): one loud tonal segment among flat quiet ones. Floor 1; the tone
// (seg5) has raw excess E and p = 1, the others 0 and p = 0 (pbar = 1/8). Smoothing spreads E:
// e4' = E/4, e5' = 9E/16, e6' = 9E/64, e7' = 3E/64, ebar = E/8, e_min = 0, D = 1.15625 E,
// bound = 0.578 E. Every quiet segment is a candidate, neighbours of the tone included, and all
// of them are flat (s = 0 exactly at magnitude 1) against the spiky reference (s_R = -33.5).
TEST(DetectorThreshold, FlatQuietSegmentsAroundALoudToneAreNoise) {
    constexpr std::int32_t N = 16384;
    constexpr std::int32_t H = N / 2;
    constexpr std::int32_t n = 8;
    RowTable m(n, H);
    for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t k = 0; k < H; ++k) m[i][static_cast<std::size_t>(k)] = 1.0f;
    }
    for (std::int32_t k = 0; k < H; ++k) m[5][static_cast<std::size_t>(k)] = (k % 64 == 3) ? 4000.0f : 2.0f;
    EXPECT_EQ(NoiseEngine().detectNoiseSegments(m, n, N, 5.0f), (Flags{1, 1, 1, 1, 1, 0, 1, 1}));
    // The reference's flatness is only 33.5 below that of the quiet segments.
    EXPECT_EQ(NoiseEngine().detectNoiseSegments(m, n, N, 40.0f), (Flags{0, 0, 0, 0, 0, 0, 0, 0}));
}

// ---- the detector against a plain one ----

// What the plain detector met on its way, summed over many frames, so that a fixture can show
// that it made every branch happen.
struct PlainTrace {
    int frames = 0;
    int floorTies = 0;         // a later segment's mean equal to the floor
    int lastPairEqual = 0;     // the last two smoothed excesses equal
    int boundTies = 0;         // a smoothed excess equal to the candidate bound
    int occupancyTies = 0;     // an occupancy equal to the mean occupancy
    int meanExcessTies = 0;    // a non-candidate's smoothed excess equal to the mean
    int silentSegments = 0;    // every magnitude of a segment 0
    int candidates = 0;
    int minusInfinityCandidates = 0;  // a zero bin: s = -inf
    int nanCandidates = 0;            // all zeros: s = 0/0
    int emptyReferences = 0;          // candidates, but no reference segment
    int minusInfinityReferences = 0;  // a zero bin in the reference
    int confirmed = 0;
    int cleared = 0;           // candidates whose flatness fell short of the threshold
};

// 10 ln(G / A) of a candidate in double: G the product of m^(2/N) in bin order, A = 2 (sum m) / N.
// The powers are the engine's powOfMagnitude in place of the library's pow: the one primitive
// this detector shares with the engine's (whose closeness to pow double_math.h states).
float plainCandidateFlatness(std::span<const float> m, std::int32_t N) {
    double G = 1.0;
    double A = 0.0;
    const double x = 2.0 / N;
    for (const float v : m) {
        G = powOfMagnitude(static_cast<double>(v), x) * G;
        A = A + static_cast<double>(v);
    }
    A = 2.0 * A / N;
    return static_cast<float>(10.0 * std::log(G / A));
}

// The detector written straight from its steps, one segment and one bin at a time; every float
// value is rounded at each step. Also returns, in differences, s_j - s_R of every candidate
// (NaN for the others).
std::vector<std::int32_t> plainDetect(const RowTable& m, std::int32_t N, float T, PlainTrace& trace,
                                      std::vector<float>* differences = nullptr) {
    const std::int32_t n = m.rows();
    const std::int32_t H = N / 2;
    const auto at = [](std::int32_t i) { return static_cast<std::size_t>(i); };
    std::vector<std::int32_t> flag(at(n), 0);
    if (differences != nullptr) differences->assign(at(n), std::numeric_limits<float>::quiet_NaN());
    ++trace.frames;
    // One or two segments: no smoothed excesses, no bound, no noise-only segment.
    if (n <= 2) return flag;
    const float floatN = static_cast<float>(N);
    const float floatn = static_cast<float>(n);

    // 1. Mean magnitudes; the floor is the first smallest.
    std::vector<float> mu(at(n));
    for (std::int32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::int32_t k = 0; k < H; ++k) sum = sum + 2.0f * m[i][at(k)] / floatN;
        mu[at(i)] = sum;
    }
    float floor = mu[0];
    for (std::int32_t i = 1; i < n; ++i) {
        if (mu[at(i)] < floor) floor = mu[at(i)];
    }
    for (std::int32_t i = 1; i < n; ++i) trace.floorTies += mu[at(i)] == floor && mu[0] <= floor ? 1 : 0;

    // 2. Excess and occupancy, segment by segment, with 3. the smoothing as it advances.
    std::vector<float> e(at(n));
    std::vector<float> p(at(n));
    float occupancySum = 0.0f;
    float meanExcess = 0.0f;
    float minExcess = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        std::int32_t notAbove = 0;
        bool silent = true;
        for (std::int32_t k = 0; k < H; ++k) {
            const float d = m[i][at(k)] - floor;
            if (d <= 0.0f) ++notAbove;
            sum = sum + (d <= 0.0f ? 0.0f : d);
            silent = silent && m[i][at(k)] == 0.0f;
        }
        trace.silentSegments += silent ? 1 : 0;
        e[at(i)] = sum;
        p[at(i)] = static_cast<float>(2.0 * (H - notAbove) / N);
        occupancySum = occupancySum + p[at(i)];

        if (i == 1) {
            e[0] = 2.0f * e[0] / 3.0f + e[1] / 3.0f;
            meanExcess = meanExcess + e[0] / floatn;
            minExcess = e[0];
        } else if (i >= 2 && i <= n - 2) {
            e[at(i - 1)] = 0.5f * e[at(i - 1)] + 0.25f * (e[at(i)] + e[at(i - 2)]);
            meanExcess = meanExcess + e[at(i - 1)] / floatn;
            if (e[at(i - 1)] < minExcess) minExcess = e[at(i - 1)];
        } else if (i == n - 1) {
            e[at(i - 1)] = 0.5f * e[at(i - 1)] + 0.25f * (e[at(i)] + e[at(i - 2)]);
            meanExcess = meanExcess + e[at(i - 1)] / floatn;
            e[at(i)] = 2.0f * e[at(i)] / 3.0f + e[at(i - 1)] / 3.0f;
            meanExcess = meanExcess + e[at(i)] / floatn;
            if (e[at(i)] < e[at(i - 1)] && e[at(i)] < minExcess) {
                minExcess = e[at(i)];
            } else if (e[at(i - 1)] < e[at(i)] && e[at(i - 1)] < minExcess) {
                minExcess = e[at(i - 1)];
            }
            trace.lastPairEqual += e[at(i)] == e[at(i - 1)] ? 1 : 0;
        }
    }

    // 4. Mean occupancy; D, the total absolute deviation, |x| as the square root of the square.
    const float meanOccupancy = occupancySum / floatn;
    float D = 0.0f;
    for (std::int32_t i = 0; i < n; ++i) {
        const float difference = e[at(i)] - meanExcess;
        D = D + static_cast<float>(std::sqrt(static_cast<double>(difference) * static_cast<double>(difference)));
    }

    // 5. Candidates, and the reference: the loud non-candidates' spectra summed.
    const double bound = static_cast<double>(minExcess) + 0.5 * static_cast<double>(D);
    std::vector<float> s(at(n), 0.0f);
    std::vector<float> R(at(H), 0.0f);
    std::int32_t c = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        trace.boundTies += static_cast<double>(e[at(j)]) == bound ? 1 : 0;
        trace.occupancyTies += p[at(j)] == meanOccupancy ? 1 : 0;
        if (static_cast<double>(e[at(j)]) < bound && p[at(j)] < meanOccupancy) {
            flag[at(j)] = 1;
            s[at(j)] = plainCandidateFlatness(m[j], N);
            ++trace.candidates;
            trace.minusInfinityCandidates += s[at(j)] == -std::numeric_limits<float>::infinity() ? 1 : 0;
            trace.nanCandidates += std::isnan(s[at(j)]) ? 1 : 0;
        } else if (e[at(j)] > meanExcess) {
            for (std::int32_t k = 0; k < H; ++k) R[at(k)] = R[at(k)] + m[j][at(k)];
            ++c;
        } else {
            trace.meanExcessTies += e[at(j)] == meanExcess ? 1 : 0;
        }
    }
    const bool anyCandidate = std::find(flag.begin(), flag.end(), 1) != flag.end();
    trace.emptyReferences += anyCandidate && c == 0 ? 1 : 0;

    // 6. The reference's flatness, in single precision throughout.
    for (float& r : R) r = r / static_cast<float>(c);
    float G = 1.0f;
    float A = 0.0f;
    const float x = static_cast<float>(2.0 / N);
    for (std::int32_t k = 0; k < H; ++k) {
        G = static_cast<float>(std::pow(R[at(k)], x) * G);
        A = static_cast<float>(A + R[at(k)]);
    }
    A = 2.0f * A / floatN;
    const float sR = 10.0f * std::log(G / A);
    trace.minusInfinityReferences += anyCandidate && sR == -std::numeric_limits<float>::infinity() ? 1 : 0;

    // 7. Confirmation: a NaN difference fails the comparison.
    for (std::int32_t j = 0; j < n; ++j) {
        if (flag[at(j)] != 1) continue;
        const float difference = s[at(j)] - sR;
        if (differences != nullptr) (*differences)[at(j)] = difference;
        if (difference >= T) {
            ++trace.confirmed;
        } else {
            flag[at(j)] = 0;
            ++trace.cleared;
        }
    }
    return flag;
}

// A random frame of n segments of N/2 bins, of one of several kinds, so that between them the
// frames reach every branch of the detector.
RowTable randomFrame(std::mt19937& random, std::int32_t n, std::int32_t N) {
    const std::int32_t H = N / 2;
    RowTable m(n, H);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int kind = pick(random) % 5;
    const auto set = [&m](std::int32_t i, std::int32_t k, float v) { m[i][static_cast<std::size_t>(k)] = v; };
    if (kind == 0) {
        // Few levels, zeros among them: ties of means, excesses and occupancies, zero bins,
        // silent segments.
        const float levels[] = {0.0f, 1.0f, 1.0f, 2.0f, 4.0f};
        const bool sparse = pick(random) < 50;
        for (std::int32_t i = 0; i < n; ++i) {
            const bool silent = pick(random) < 10;
            for (std::int32_t k = 0; k < H; ++k) {
                set(i, k, silent ? 0.0f : levels[pick(random) % (sparse ? 5 : 4) + (sparse ? 0 : 1)]);
            }
        }
    } else if (kind == 1) {
        // Quiet noise with loud tonal segments (the reference), now and then a silent segment or a
        // zero bin, and copies of earlier segments (ties).
        const float noise = std::exp(unit(random) * 8.0f - 4.0f);
        for (std::int32_t i = 0; i < n; ++i) {
            const int what = pick(random);
            if (what < 25) {
                for (std::int32_t k = 0; k < H; ++k) set(i, k, noise * (k % 7 == 3 ? 300.0f : 2.0f) * (0.5f + unit(random)));
            } else if (what < 30) {
                for (std::int32_t k = 0; k < H; ++k) set(i, k, 0.0f);
            } else if (what < 40 && i > 0) {
                const std::int32_t from = std::uniform_int_distribution<std::int32_t>(0, i - 1)(random);
                for (std::int32_t k = 0; k < H; ++k) set(i, k, m[from][static_cast<std::size_t>(k)]);
            } else {
                for (std::int32_t k = 0; k < H; ++k) set(i, k, noise * (0.8f + 0.4f * unit(random)));
                if (pick(random) < 15) set(i, std::uniform_int_distribution<std::int32_t>(0, H - 1)(random), 0.0f);
            }
        }
    } else if (kind == 2) {
        // One row for every segment: every excess alike, so no segment is louder than the mean
        // and the reference stays empty (or, for a flat row, nothing is above the floor).
        std::vector<float> row(static_cast<std::size_t>(H));
        const bool flat = pick(random) < 30;
        for (float& v : row) v = flat ? 3.0f : unit(random) * 4.0f;
        for (std::int32_t i = 0; i < n; ++i) {
            for (std::int32_t k = 0; k < H; ++k) set(i, k, row[static_cast<std::size_t>(k)]);
        }
    } else if (kind == 3) {
        // A run of segments with one bin in four far above the floor (a low occupancy, a large
        // excess: candidates), then segments whose bins spread around the floor (half of them
        // above it, a small excess): the reference, those above the mean excess, can stay empty.
        const float spike[] = {1.0f, 1.0f, 1.0f, 8.0f};
        const float spread[] = {0.0f, 1.0f, 2.0f, 3.0f};
        const std::int32_t spikes = std::uniform_int_distribution<std::int32_t>(1, n - 1)(random);
        for (std::int32_t i = 0; i < n; ++i) {
            // (A pointer, not the arrays in the conditional: GCC 12 with -fsanitize=shift
            // subscripts such a conditional wrongly.)
            const float* const row = i < spikes ? spike : spread;
            const int rotation = pick(random);
            for (std::int32_t k = 0; k < H; ++k) set(i, k, row[(k + rotation) % 4]);
        }
    } else {
        // Continuous values over a wide range: no ties, long sums.
        for (std::int32_t i = 0; i < n; ++i) {
            const float level = std::exp(unit(random) * 12.0f - 6.0f);
            for (std::int32_t k = 0; k < H; ++k) set(i, k, level * unit(random));
        }
    }
    return m;
}

// Random frames of 3 to 40 segments, and the edges of the eight segments summed side by side (7,
// 8, 9, 15, 16, 17), at transform lengths from 4 to 2048 (H = 2 to 1024: blocks of 256 bins
// whole and cut). The flags must be the plain detector's, and the margins its differences
// s_j - s_R bit for bit. Where a candidate's flatness difference
// is finite, the frame is run again with the threshold exactly at that difference and just above
// it: the flag must stay and go at the same threshold as the plain detector's, which pins every
// bit of the flatness of that candidate and of the reference.
TEST(DetectorAgainstPlain, SameFlagsOnRandomFramesAndAtTheirFlatnessThresholds) {
    constexpr std::uint32_t kSeed = 20261221;
    std::mt19937 random(kSeed);
    const std::int32_t lengths[] = {4, 8, 16, 64, 512, 1024, 2048};
    const float thresholds[] = {0.0f, 5.0f, -5.0f, 0.5f, 40.0f, -1000.0f};
    std::vector<std::int32_t> counts;
    for (std::int32_t n = 3; n <= 40; ++n) counts.push_back(n);
    for (const std::int32_t n : {7, 8, 9, 15, 16, 17}) counts.insert(counts.end(), 4, n);
    const NoiseEngine engine;
    PlainTrace trace;
    int pinned = 0;
    for (int round = 0; round < 6; ++round) {
        for (const std::int32_t n : counts) {
            const std::int32_t N = lengths[std::uniform_int_distribution<std::size_t>(0, std::size(lengths) - 1)(random)];
            const RowTable m = randomFrame(random, n, N);
            const float T = thresholds[std::uniform_int_distribution<std::size_t>(0, std::size(thresholds) - 1)(random)];
            std::vector<float> differences;
            const std::vector<std::int32_t> expected = plainDetect(m, N, T, trace, &differences);
            const std::string where = "round " + std::to_string(round) + ", n " + std::to_string(n) + ", N " +
                                      std::to_string(N) + ", seed " + std::to_string(kSeed);
            std::vector<float> margins(static_cast<std::size_t>(n), 0.0f);
            ASSERT_EQ(engine.detectNoiseSegments(m, n, N, T, margins), expected) << where << ", T " << T;
            // The margins are the differences, bit for bit, where they are numbers, -inf elsewhere.
            for (std::size_t j = 0; j < margins.size(); ++j) {
                const float plain = std::isnan(differences[j]) ? -std::numeric_limits<float>::infinity() : differences[j];
                ASSERT_EQ(std::bit_cast<std::uint32_t>(margins[j]), std::bit_cast<std::uint32_t>(plain))
                    << where << ", segment " << j << ": margin " << margins[j] << ", plain " << plain;
            }

            const auto finite = std::find_if(differences.begin(), differences.end(), [](float d) { return std::isfinite(d); });
            if (finite == differences.end()) continue;
            const auto j = static_cast<std::size_t>(finite - differences.begin());
            for (const float atThreshold : {*finite, std::nextafter(*finite, std::numeric_limits<float>::infinity())}) {
                PlainTrace unused;
                const std::vector<std::int32_t> plain = plainDetect(m, N, atThreshold, unused);
                ASSERT_EQ(plain[j], atThreshold == *finite ? 1 : 0) << where << ": fixture";
                ASSERT_EQ(engine.detectNoiseSegments(m, n, N, atThreshold), plain)
                    << where << ", T " << atThreshold << " (segment " << j << "'s difference)";
            }
            ++pinned;
        }
    }
    // Every branch happened, several times over.
    const std::pair<const char*, int> reached[] = {{"floor tie", trace.floorTies},
                                                   {"equal last pair", trace.lastPairEqual},
                                                   {"tie on the bound", trace.boundTies},
                                                   {"tie on the mean occupancy", trace.occupancyTies},
                                                   {"tie on the mean excess", trace.meanExcessTies},
                                                   {"silent segment", trace.silentSegments},
                                                   {"candidate", trace.candidates},
                                                   {"candidate with a zero bin", trace.minusInfinityCandidates},
                                                   {"silent candidate", trace.nanCandidates},
                                                   {"empty reference", trace.emptyReferences},
                                                   {"reference with a zero bin", trace.minusInfinityReferences},
                                                   {"confirmed", trace.confirmed},
                                                   {"cleared", trace.cleared},
                                                   {"pinned threshold", pinned}};
    for (const auto& [what, count] : reached) EXPECT_GE(count, 3) << "fixture: no " << what << " in " << trace.frames << " frames";
}

struct FlatnessCase {
    std::string name;
    std::initializer_list<float> row;
    double expected;  // NaN and -inf stand for themselves
};

TEST(SpectralFlatness, IsTenLnOfGeometricOverArithmeticMean) {
    const NoiseEngine engine;
    const double inf = std::numeric_limits<double>::infinity();
    const FlatnessCase cases[] = {
        {"flat ones", {1, 1, 1, 1}, 0.0},
        // G = sqrt(4 * 1) = 2, A = 2.5: 10 ln 0.8.
        {"4,1,4,1", {4, 1, 4, 1}, 10.0 * std::log(0.8)},
        // G = (1 * 1 * 1 * 16)^(1/4) = 2, A = 19/4.
        {"1,1,1,16", {1, 1, 1, 16}, 10.0 * std::log(2.0 / 4.75)},
        {"zero bin", {0, 1, 2, 3}, -inf},
        {"all zero", {0, 0, 0, 0}, std::numeric_limits<double>::quiet_NaN()},
    };
    for (const FlatnessCase& c : cases) {
        const float s = engine.spectralFlatness(table({c.row}), kFftSize, 0);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(s)) << c.name << ": got " << s;
        } else if (std::isinf(c.expected)) {
            EXPECT_EQ(s, static_cast<float>(c.expected)) << c.name;
        } else {
            // The double-precision products and quotient are exact to about 1e-15; the only
            // visible error is the final rounding to float (half an ulp of |s| <= 10).
            EXPECT_NEAR(s, c.expected, 1e-6) << c.name;
        }
    }
}

TEST(SpectralFlatness, ReadsTheRequestedRowOnly) {
    const RowTable m = table({{0, 0, 0, 0}, {4, 1, 4, 1}, {1, 1, 1, 16}});
    EXPECT_NEAR(NoiseEngine().spectralFlatness(m, kFftSize, 1), 10.0 * std::log(0.8), 1e-6);
}

}  // namespace
}  // namespace hushmark
