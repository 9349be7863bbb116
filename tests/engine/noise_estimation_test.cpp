// Noise estimation: extrema lists, the three-pass envelope-mean smoothing against its closed
// forms, and the estimate built from the flagged segments only.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

// A SegmentSpectra holding the given magnitude rows (all of one length H) and flags.
SegmentSpectra spectraOf(const std::vector<std::vector<float>>& rows, const std::vector<std::int32_t>& flags) {
    const auto count = static_cast<std::int32_t>(rows.size());
    const auto half = static_cast<std::int32_t>(rows.front().size());
    SegmentSpectra spectra;
    spectra.magnitudes = RowTable(count, half);
    spectra.phases = RowTable(count, half);
    for (std::int32_t s = 0; s < count; ++s) {
        for (std::int32_t k = 0; k < half; ++k) {
            spectra.magnitudes[s][static_cast<std::size_t>(k)] = rows[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
        }
    }
    spectra.noiseFlags = flags;
    spectra.anyNoise = 1;
    spectra.segmentCount = count;
    spectra.segmentLength = half;
    spectra.fftSize = 2 * half;
    return spectra;
}

// The three-pass smoothing of one spectrum, seen through an estimate with one noise segment.
std::vector<float> smooth(const std::vector<float>& spectrum) {
    return NoiseEngine{}.estimateNoise(spectraOf({spectrum}, {1})).smoothedNoise;
}

// The straight line from w0 at bin 0 to wLast at bin H - 1, interpolated in double like the
// envelopes, so a line that the smoothing leaves in place compares exactly.
std::vector<float> lineBetween(float w0, float wLast, std::size_t half) {
    std::vector<float> line(half);
    for (std::size_t u = 0; u < half; ++u) {
        line[u] = u == 0 ? w0
                         : static_cast<float>(static_cast<double>(u) * (static_cast<double>(wLast) - w0) /
                                                  static_cast<double>(half - 1) +
                                              w0);
    }
    line[half - 1] = wLast;
    return line;
}

void expectEqualSpectra(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                        const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << ", bin " << k;
    }
}

struct ExtremaCase {
    std::string name;
    std::vector<float> values;
    std::vector<std::int32_t> maxima;
    std::vector<std::int32_t> minima;
};

// Cases print by name (gtest would otherwise dump the record's bytes, padding included).
void PrintTo(const ExtremaCase& c, std::ostream* os) { *os << c.name; }

class FindExtremaTest : public testing::TestWithParam<ExtremaCase> {};

TEST_P(FindExtremaTest, ListsStrictInteriorExtremaFramedByTheEndBins) {
    const ExtremaCase& c = GetParam();
    const ExtremaLists lists = NoiseEngine{}.findExtrema(c.values, static_cast<std::int32_t>(2 * c.values.size()));
    EXPECT_EQ(lists.maxima, c.maxima) << c.name;
    EXPECT_EQ(lists.minima, c.minima) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Spectra, FindExtremaTest,
    testing::Values(ExtremaCase{"two bins", {3, 1}, {0, 1}, {0, 1}},
                    ExtremaCase{"constant", {2, 2, 2, 2, 2, 2}, {0, 5}, {0, 5}},
                    ExtremaCase{"monotone", {1, 2, 3, 4, 5, 6}, {0, 5}, {0, 5}},
                    ExtremaCase{"alternating", {1, 3, 1, 3, 1, 3, 1, 3}, {0, 1, 3, 5, 7}, {0, 2, 4, 6, 7}},
                    // A bin equal to a neighbour is neither: plateaus give no extremum.
                    ExtremaCase{"plateau peak and valley", {1, 4, 4, 2, 0, 0, 3, 3}, {0, 7}, {0, 7}},
                    ExtremaCase{"end bins are never interior", {9, 1, 9, 1}, {0, 2, 3}, {0, 1, 3}}),
    [](const testing::TestParamInfo<ExtremaCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

TEST(EnvelopeSmoothing, ConstantSpectrumIsUnchanged) {
    const std::vector<float> spectrum(64, 2.5f);
    expectEqualSpectra(smooth(spectrum), spectrum, 0.0f, "constant");
}

TEST(EnvelopeSmoothing, MonotoneSpectrumBecomesTheLineBetweenItsEnds) {
    std::vector<float> spectrum(100);
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        spectrum[k] = static_cast<float>(std::exp(0.05 * static_cast<double>(k)));
    }
    // Both envelopes of a spectrum without interior extrema are the line through its ends, and
    // that line (a rounded monotone sequence) has no strict extrema either: exact.
    expectEqualSpectra(smooth(spectrum), lineBetween(spectrum.front(), spectrum.back(), spectrum.size()), 0.0f,
                       "monotone");
}

TEST(EnvelopeSmoothing, AlternatingSpectrumBecomesTheLineBetweenItsEnds) {
    for (const auto& [even, odd] : {std::pair{1.0f, 3.0f}, std::pair{5.0f, 0.5f}}) {
        std::vector<float> spectrum(64);
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            spectrum[k] = k % 2 == 0 ? even : odd;
        }
        // The first pass gives (a + b)/2 inside, which is a plateau next to both ends, so the
        // second pass draws the line from bin 0 (a) to bin H - 1 (b); the third keeps it.
        expectEqualSpectra(smooth(spectrum), lineBetween(even, odd, spectrum.size()), 0.0f,
                           "alternating " + std::to_string(even) + "/" + std::to_string(odd));
    }
}

TEST(EnvelopeSmoothing, SinglePeakEndsAtAnEighthOfItsHeight) {
    const float floor = 1.0f;
    const float peak = 9.0f;
    const std::size_t half = 128;
    for (const std::size_t at : {std::size_t{1}, std::size_t{37}, std::size_t{64}, half - 2}) {
        std::vector<float> spectrum(half, floor);
        spectrum[at] = peak;
        // Each pass halves the peak's excess over the floor: two lines from f at the end bins
        // to f + (h - f)/8 at the peak.
        const double top = floor + (peak - floor) / 8.0;
        std::vector<float> expected(half);
        for (std::size_t k = 0; k < half; ++k) {
            const double t = k <= at ? static_cast<double>(k) / static_cast<double>(at)
                                     : static_cast<double>(half - 1 - k) / static_cast<double>(half - 1 - at);
            expected[k] = static_cast<float>(floor + (top - floor) * t);
        }
        // Three passes, each one rounding of an interpolation and one of a halved sum: a few
        // roundings of values no larger than h.
        expectEqualSpectra(smooth(spectrum), expected, 6.0f * kEpsilon * peak, "peak at bin " + std::to_string(at));
    }
}

// The smoothing written plainly: extrema by comparison, each envelope interval by interval, as
// the engine's vector sweeps must reproduce bit for bit; then the one-segment estimate's sum
// (+0 plus the row) and division by one.
std::vector<float> plainSmoothedNoise(std::vector<float> w) {
    const std::size_t half = w.size();
    const auto envelope = [&w, half](bool maxima) {
        std::vector<std::size_t> points{0};
        for (std::size_t k = 1; k + 1 < half; ++k) {
            const bool isMaximum = w[k - 1] < w[k] && w[k + 1] < w[k];
            const bool isMinimum = w[k - 1] > w[k] && w[k + 1] > w[k];
            if (maxima ? isMaximum : isMinimum) points.push_back(k);
        }
        points.push_back(half - 1);
        std::vector<float> env(half);
        for (std::size_t a = 0; a + 1 < points.size(); ++a) {
            const std::size_t pa = points[a];
            const std::size_t pb = points[a + 1];
            const double wa = w[pa];
            const double slope = static_cast<double>(w[pb]) - wa;
            env[pa] = w[pa];
            for (std::size_t u = pa + 1; u < pb; ++u) {
                env[u] = static_cast<float>(static_cast<double>(u - pa) * slope / static_cast<double>(pb - pa) + wa);
            }
        }
        env[half - 1] = w[half - 1];
        return env;
    };
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<float> upper = envelope(true);
        const std::vector<float> lower = envelope(false);
        for (std::size_t k = 0; k < half; ++k) w[k] = (upper[k] + lower[k]) * 0.5f;
    }
    for (float& v : w) v = (0.0f + v) / 1.0f;
    return w;
}

// Spectra that reach every path of the vector sweeps: lengths around the eight-bin blocks of
// the extrema scan and the 8- and 16-bin chunks of the envelopes, gaps between extrema from 1
// to hundreds of bins, plateaus, and zeros of both signs (an envelope point keeps w[pa], -0
// included, where the interpolation would give +0).
TEST(EnvelopeSmoothing, MatchesThePlainSmoothingBitForBit) {
    std::mt19937 random(20261220);
    std::uniform_real_distribution<float> level(0.0f, 4.0f);
    std::uniform_int_distribution<int> pick(0, 9);
    for (const std::size_t half : {std::size_t{2}, std::size_t{3}, std::size_t{9}, std::size_t{10}, std::size_t{17},
                                   std::size_t{33}, std::size_t{257}, std::size_t{1000}, std::size_t{4096}}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<float> spectrum(half);
            for (std::size_t k = 0; k < half; ++k) {
                const int p = pick(random);
                if (kind == 0) {
                    spectrum[k] = level(random);  // noise: extrema a few bins apart
                } else if (kind == 1) {
                    // plateaus, signed zeros and the odd infinity (a slope of +-inf, whose
                    // 0 * slope at the point is NaN)
                    spectrum[k] = p < 2   ? -0.0f
                                  : p < 4 ? 0.0f
                                  : p == 9 && k % 7 == 0 ? std::numeric_limits<float>::infinity()
                                                         : static_cast<float>(p / 3);
                } else {
                    // a slow wave with a little noise: extrema far apart
                    spectrum[k] = static_cast<float>(2.0 + std::sin(0.01 * static_cast<double>(k))) +
                                  (p == 0 ? 0.5f : 0.0f);
                }
            }
            const std::vector<float> actual = smooth(spectrum);
            const std::vector<float> expected = plainSmoothedNoise(spectrum);
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t k = 0; k < half; ++k) {
                // Bit for bit, except that any NaN matches any NaN (which operand's NaN an
                // operation passes on is up to the compiler).
                const bool bothNaN = std::isnan(actual[k]) && std::isnan(expected[k]);
                ASSERT_TRUE(bothNaN ||
                            std::bit_cast<std::uint32_t>(actual[k]) == std::bit_cast<std::uint32_t>(expected[k]))
                    << "H " << half << ", kind " << kind << ", bin " << k << ": " << actual[k] << " vs " << expected[k];
            }
        }
    }
}

// The extrema scan lists eight bins at a time: every bin position within a block, across many
// blocks, against the plain comparison.
TEST(FindExtremaBlocks, ListsTheSameExtremaAsAPlainScan) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 3);  // few levels: plateaus as well as extrema
    for (const std::size_t half : {std::size_t{3}, std::size_t{8}, std::size_t{9}, std::size_t{10}, std::size_t{11},
                                   std::size_t{64}, std::size_t{65}, std::size_t{1031}}) {
        std::vector<float> values(half);
        for (float& v : values) v = static_cast<float>(level(random));
        std::vector<std::int32_t> maxima{0};
        std::vector<std::int32_t> minima{0};
        for (std::size_t k = 1; k + 1 < half; ++k) {
            if (values[k - 1] < values[k] && values[k + 1] < values[k]) maxima.push_back(static_cast<std::int32_t>(k));
            if (values[k - 1] > values[k] && values[k + 1] > values[k]) minima.push_back(static_cast<std::int32_t>(k));
        }
        maxima.push_back(static_cast<std::int32_t>(half - 1));
        minima.push_back(static_cast<std::int32_t>(half - 1));
        const ExtremaLists lists = NoiseEngine{}.findExtrema(values, static_cast<std::int32_t>(2 * half));
        EXPECT_EQ(lists.maxima, maxima) << "H " << half;
        EXPECT_EQ(lists.minima, minima) << "H " << half;
    }
}

TEST(EnvelopeSmoothing, FlatToppedBumpHasNoExtremaAndSmoothsAway) {
    // A flat-topped bump has no strict extremum at all: the envelopes bridge it, and the
    // smoothing returns the line between the (equal) end bins.
    std::vector<float> spectrum(32, 1.0f);
    for (std::size_t k = 10; k < 16; ++k) {
        spectrum[k] = 7.0f;
    }
    expectEqualSpectra(smooth(spectrum), std::vector<float>(32, 1.0f), 0.0f, "plateau");
}

TEST(EstimateNoise, OneNoiseSegmentGivesItsOwnMagnitudes) {
    std::vector<float> row(256);
    for (std::size_t k = 0; k < row.size(); ++k) {
        row[k] = 1.0f + static_cast<float>((k * 7919) % 13);
    }
    const NoiseEstimate estimate = NoiseEngine{}.estimateNoise(spectraOf({row}, {1}));
    expectEqualSpectra(estimate.meanNoise, row, 0.0f, "meanNoise");
    expectEqualSpectra(estimate.smoothedNoise, plainSmoothedNoise(row), 0.0f, "smoothedNoise");
    // The end bins keep their values through the smoothing: the ratio is 1 there.
    EXPECT_EQ(estimate.detailRatio.front(), 1.0f);
    EXPECT_EQ(estimate.detailRatio.back(), 1.0f);
}

TEST(EstimateNoise, SegmentsNotFlaggedExactlyOneContributeNothing) {
    std::vector<float> quiet(64);
    std::vector<float> loud(64);
    for (std::size_t k = 0; k < quiet.size(); ++k) {
        quiet[k] = 0.5f + 0.25f * static_cast<float>(k % 3);
        loud[k] = 1000.0f * static_cast<float>(k % 5 + 1);
    }
    const NoiseEngine engine;
    const NoiseEstimate alone = engine.estimateNoise(spectraOf({quiet}, {1}));
    // Flags 0, 2 and -1 all mean "not noise only".
    const NoiseEstimate mixed = engine.estimateNoise(spectraOf({loud, quiet, loud, loud}, {0, 1, 2, -1}));
    expectEqualSpectra(mixed.meanNoise, alone.meanNoise, 0.0f, "meanNoise");
    expectEqualSpectra(mixed.smoothedNoise, alone.smoothedNoise, 0.0f, "smoothedNoise");
    expectEqualSpectra(mixed.detailRatio, alone.detailRatio, 0.0f, "detailRatio");
}

TEST(EstimateNoise, AveragesSeveralNoiseSegmentsInSegmentOrder) {
    const std::size_t half = 64;
    std::vector<std::vector<float>> rows(3, std::vector<float>(half));
    for (std::size_t s = 0; s < rows.size(); ++s) {
        for (std::size_t k = 0; k < half; ++k) {
            rows[s][k] = static_cast<float>(1 + (s * 31 + k * 17) % 11) * 0.1f;
        }
    }
    const NoiseEstimate estimate = NoiseEngine{}.estimateNoise(spectraOf(rows, {1, 0, 1}));
    const std::vector<float> smoothed0 = plainSmoothedNoise(rows[0]);
    const std::vector<float> smoothed2 = plainSmoothedNoise(rows[2]);
    for (std::size_t k = 0; k < half; ++k) {
        // Float sums in ascending segment order: mean of quotients, and sum then divide; the
        // ratio of the two means.
        const float mean = 0.0f + rows[0][k] / 2.0f + rows[2][k] / 2.0f;
        const float smoothed = (0.0f + smoothed0[k] + smoothed2[k]) / 2.0f;
        EXPECT_EQ(estimate.meanNoise[k], mean) << "bin " << k;
        EXPECT_EQ(estimate.smoothedNoise[k], smoothed) << "bin " << k;
        EXPECT_EQ(estimate.detailRatio[k], mean / smoothed) << "bin " << k;
    }
}

TEST(EstimateNoise, BinsWithoutSmoothedNoiseGetARatioOfZero) {
    const std::size_t half = 64;
    const NoiseEngine engine;

    // Digital silence: 0/0 in every bin.
    const NoiseEstimate silent = engine.estimateNoise(spectraOf({std::vector<float>(half, 0.0f)}, {1}));
    for (std::size_t k = 0; k < half; ++k) {
        EXPECT_EQ(silent.detailRatio[k], 0.0f) << "silence, bin " << k;
    }

    // Band-limited noise: the upper bins are exactly zero, so smoothedNoise is 0 there.
    std::vector<float> bandLimited(half, 0.0f);
    for (std::size_t k = 0; k < half / 2; ++k) {
        bandLimited[k] = 1.0f + static_cast<float>(k % 4);
    }
    const NoiseEstimate limited = engine.estimateNoise(spectraOf({bandLimited}, {1}));
    for (std::size_t k = 0; k < half; ++k) {
        EXPECT_TRUE(std::isfinite(limited.detailRatio[k])) << "band-limited, bin " << k;
        if (limited.smoothedNoise[k] == 0.0f) {
            EXPECT_EQ(limited.detailRatio[k], 0.0f) << "band-limited, bin " << k;
        }
    }
    // The last bin keeps its own value, 0, through the smoothing: 0/0 there.
    EXPECT_EQ(limited.smoothedNoise[half - 1], 0.0f);
    EXPECT_EQ(limited.detailRatio[half - 1], 0.0f);

    // A flat-topped bump between zeros smooths away entirely: meanNoise > 0 over
    // smoothedNoise = 0 would be infinite.
    std::vector<float> bump(half, 0.0f);
    bump[20] = bump[21] = 5.0f;
    const NoiseEstimate bumped = engine.estimateNoise(spectraOf({bump}, {1}));
    EXPECT_EQ(bumped.smoothedNoise[20], 0.0f);
    EXPECT_EQ(bumped.meanNoise[20], 5.0f);
    EXPECT_EQ(bumped.detailRatio[20], 0.0f);
}

}  // namespace
}  // namespace hushmark
