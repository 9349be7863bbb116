// Segmentation of frames (counts and contents) and the spectra of the segments (transform
// length, magnitudes and phases against a naive DFT, the closed forms of zero and constant
// segments, and the detector's verdict folded into anyNoise).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr double kEps = FLT_EPSILON;

// Frame samples m + 1: exact in float, and no sample is 0, so a 0 in a segment is padding.
std::vector<float> rampFrame(std::int32_t frameLength) {
    std::vector<float> samples(static_cast<std::size_t>(frameLength));
    for (std::int32_t m = 0; m < frameLength; ++m) samples[static_cast<std::size_t>(m)] = static_cast<float>(m + 1);
    return samples;
}

struct SegmentationCase {
    std::string name;
    std::int32_t frameLength;
    std::int32_t segmentLength;
    std::int32_t segmentOverlap;
    std::int32_t expectedCount;
};

void PrintTo(const SegmentationCase& c, std::ostream* os) { *os << c.name; }

class Segmentation : public testing::TestWithParam<SegmentationCase> {};

// Segment k holds frame samples k hop .. k hop + L - 1, zeros past the frame's end.
TEST_P(Segmentation, CutsTheFrameIntoOverlappingSegments) {
    const SegmentationCase& c = GetParam();
    const std::vector<float> samples = rampFrame(c.frameLength);
    const SegmentSet set = NoiseEngine().segmentFrame(samples, c.segmentLength, c.segmentOverlap, c.frameLength);

    ASSERT_EQ(set.segmentCount, c.expectedCount);
    ASSERT_EQ(set.segmentLength, c.segmentLength);
    ASSERT_EQ(set.segments.rows(), c.expectedCount);
    ASSERT_EQ(set.segments.columns(), c.segmentLength);
    const std::int32_t hop = c.segmentLength - c.segmentOverlap;
    for (std::int32_t k = 0; k < set.segmentCount; ++k) {
        const auto row = set.segments[k];
        for (std::int32_t j = 0; j < c.segmentLength; ++j) {
            const std::int64_t position = static_cast<std::int64_t>(k) * hop + j;
            const float expected = position < c.frameLength ? static_cast<float>(position + 1) : 0.0f;
            ASSERT_EQ(row[static_cast<std::size_t>(j)], expected) << "segment " << k << ", element " << j;
        }
    }
    // Every sample lies in some segment.
    if (c.frameLength > 0) {
        EXPECT_GE(static_cast<std::int64_t>(set.segmentCount - 1) * hop + c.segmentLength, c.frameLength);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Segmentation,
    testing::Values(
        // ceil(94400 / 3200) = ceil(29.5): segment 29 holds hop samples and then O zeros.
        SegmentationCase{"Defaults", 96000, 4800, 1600, 30},
        // F - O = 30 hop: the last segment is filled completely.
        SegmentationCase{"ExactMultipleOfHop", 1600 + 30 * 3200, 4800, 1600, 30},
        // Adjacent segments: ceil(10000 / 4800).
        SegmentationCase{"NoOverlap", 10000, 4800, 0, 3},
        // O < F <= L: one segment, the frame and then zeros.
        SegmentationCase{"FrameShorterThanSegment", 3000, 4800, 1600, 1},
        SegmentationCase{"FrameOfOneSegmentLength", 4800, 4800, 1600, 1},
        // A frame no longer than the overlap (the short last frame of a file) keeps its audio in
        // one segment instead of getting none: ceil((F - O) / hop) would be 0 here.
        SegmentationCase{"FrameOf1000AtDefaults", 1000, 4800, 1600, 1},
        SegmentationCase{"FrameEqualToOverlap", 1600, 4800, 1600, 1},
        SegmentationCase{"SingleSample", 1, 4800, 1600, 1},
        // One sample of hop: n = F - O.
        SegmentationCase{"HopOfOne", 20, 8, 7, 13},
        SegmentationCase{"EmptyFrame", 0, 4800, 1600, 0}),
    [](const testing::TestParamInfo<SegmentationCase>& info) { return info.param.name; });

// Naive DFT of x followed by zeros to length N (double precision).
void naiveSpectrum(std::span<const float> x, std::int32_t N, std::int32_t k, double& re, double& im) {
    re = 0.0;
    im = 0.0;
    for (std::size_t m = 0; m < x.size(); ++m) {
        const auto p = static_cast<std::int64_t>(m) * k % N;
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(p) / N;
        re += x[m] * std::cos(angle);
        im -= x[m] * std::sin(angle);
    }
}

SegmentSet oneSegment(std::vector<float> samples) {
    const auto L = static_cast<std::int32_t>(samples.size());
    SegmentSet set{RowTable(1, L), L, 1};
    std::copy(samples.begin(), samples.end(), set.segments[0].begin());
    return set;
}

TEST(SegmentSpectra, TransformLengthIsTwiceTheNextPowerOfTwo) {
    struct Case {
        std::int32_t segmentLength;
        std::int32_t fftSize;
    };
    const Case cases[] = {{2, 4},       {3, 8},        {1600, 4096},  {4095, 8192},    {4096, 8192},
                          {4097, 16384}, {4800, 16384}, {32768, 65536}, {65536, 131072}};
    for (const Case& c : cases) {
        const SegmentSpectra s = NoiseEngine().analyseSegments(oneSegment(std::vector<float>(
                                                                   static_cast<std::size_t>(c.segmentLength), 0.5f)),
                                                               5.0f);
        EXPECT_EQ(s.fftSize, c.fftSize) << "L = " << c.segmentLength;
        EXPECT_EQ(s.segmentLength, c.segmentLength);
        EXPECT_EQ(s.segmentCount, 1);
        EXPECT_EQ(s.magnitudes.rows(), 1);
        EXPECT_EQ(s.magnitudes.columns(), c.fftSize / 2) << "L = " << c.segmentLength;
        EXPECT_EQ(s.phases.columns(), c.fftSize / 2) << "L = " << c.segmentLength;
    }
    // Every power of two up to 65536 gives exactly 2 L.
    for (std::int32_t L = 2; L <= 65536; L *= 2) {
        const SegmentSpectra s = NoiseEngine().analyseSegments(SegmentSet{RowTable(0, L), L, 0}, 5.0f);
        EXPECT_EQ(s.fftSize, 2 * L) << "L = " << L;
    }
}

// Magnitudes and phases of every kept bin against the naive zero-padded DFT. The comparison is
// on the complex value rebuilt from (magnitude, phase), with the one-transform tolerance of the
// transform's own tests: eps (log2 N + N/4) in relative RMS.
TEST(SegmentSpectra, MatchNaiveZeroPaddedDft) {
    const std::int32_t L = 300;  // N = 1024, H = 512
    std::mt19937 rng(5);
    std::vector<float> samples(static_cast<std::size_t>(L));
    for (float& v : samples) v = static_cast<float>(rng() / 4294967296.0 - 0.5);
    const SegmentSet set = NoiseEngine().segmentFrame(samples, L, 0, L);
    const SegmentSpectra s = NoiseEngine().analyseSegments(set, 5.0f);
    ASSERT_EQ(s.fftSize, 1024);
    const std::int32_t N = s.fftSize;

    double err = 0.0;
    double norm = 0.0;
    for (std::int32_t k = 0; k < N / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        naiveSpectrum(samples, N, k, re, im);
        const double mag = s.magnitudes[0][static_cast<std::size_t>(k)];
        const double phase = s.phases[0][static_cast<std::size_t>(k)];
        ASSERT_LE(std::abs(phase), std::numbers::pi) << "bin " << k;
        const double dr = mag * std::cos(phase) - re;
        const double di = mag * std::sin(phase) - im;
        err += dr * dr + di * di;
        norm += re * re + im * im;
    }
    EXPECT_LE(std::sqrt(err / norm), kEps * (std::log2(N) + N / 4.0));
}

// A cosine and a sine of L-periodic bin k0 land in the zero-padded bin 2 k0 with magnitude L/2,
// phase 0 for the cosine and -pi/2 for the sine (Im X = -sum x sin = -L/2): the sign of the
// packed imaginary part is turned the right way.
TEST(SegmentSpectra, PhasesOfCosineAndSine) {
    const std::int32_t L = 512;  // N = 1024: zero-padded bin 2 k0 is the segment's bin k0
    const std::int32_t k0 = 37;
    for (const bool sine : {false, true}) {
        std::vector<float> x(static_cast<std::size_t>(L));
        for (std::int32_t m = 0; m < L; ++m) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(m * k0 % L) / L;
            x[static_cast<std::size_t>(m)] = static_cast<float>(sine ? std::sin(angle) : std::cos(angle));
        }
        const SegmentSpectra s = NoiseEngine().analyseSegments(oneSegment(x), 5.0f);
        const auto bin = static_cast<std::size_t>(2 * k0);
        // Tolerance: one transform of N = 1024, eps (log2 N + N/4) relative to the peak L/2.
        const double tol = kEps * (10.0 + 256.0);
        EXPECT_NEAR(s.magnitudes[0][bin], L / 2.0, tol * L / 2.0) << (sine ? "sine" : "cosine");
        EXPECT_NEAR(s.phases[0][bin], sine ? -std::numbers::pi / 2.0 : 0.0, 4.0 * tol) << (sine ? "sine" : "cosine");
    }
}

TEST(SegmentSpectra, ZeroSegmentHasZeroMagnitudesAndPhases) {
    const SegmentSpectra s = NoiseEngine().analyseSegments(oneSegment(std::vector<float>(100, 0.0f)), 5.0f);
    for (std::int32_t k = 0; k < s.fftSize / 2; ++k) {
        ASSERT_EQ(s.magnitudes[0][static_cast<std::size_t>(k)], 0.0f) << "bin " << k;
        ASSERT_EQ(std::abs(s.phases[0][static_cast<std::size_t>(k)]), 0.0f) << "bin " << k;
    }
}

// A constant segment c gives c L in bin 0 (the transform's rounding: about log2 N eps), phase 0
// for c > 0 and pi for c < 0.
TEST(SegmentSpectra, ConstantSegmentFillsBinZero) {
    const std::int32_t L = 4800;
    for (const float c : {0.25f, -0.25f}) {
        const SegmentSpectra s = NoiseEngine().analyseSegments(
            oneSegment(std::vector<float>(static_cast<std::size_t>(L), c)), 5.0f);
        EXPECT_NEAR(s.magnitudes[0][0], std::abs(c) * L, std::abs(c) * L * kEps * std::log2(s.fftSize)) << "c = " << c;
        EXPECT_EQ(s.phases[0][0], c > 0 ? 0.0f : static_cast<float>(std::numbers::pi)) << "c = " << c;
    }
}

// The frame of 1000 samples at the defaults comes out as one analysable segment.
TEST(SegmentSpectra, ShortLastFrameIsAnalysed) {
    std::vector<float> samples(1000);
    for (std::size_t m = 0; m < samples.size(); ++m) samples[m] = static_cast<float>(std::sin(0.05 * m));
    const SegmentSet set = NoiseEngine().segmentFrame(samples, 4800, 1600, 1000);
    const SegmentSpectra s = NoiseEngine().analyseSegments(set, 5.0f);
    ASSERT_EQ(s.segmentCount, 1);
    EXPECT_EQ(s.fftSize, 16384);
    ASSERT_EQ(s.noiseFlags.size(), 1u);
    EXPECT_EQ(s.noiseFlags[0], 0);
    EXPECT_EQ(s.anyNoise, 0);
    float peak = 0.0f;
    for (const float m : s.magnitudes[0]) peak = std::max(peak, m);
    EXPECT_GT(peak, 100.0f);  // the audio is there: about 1000/2 at the tone's bin
}

// anyNoise follows the flags. Frame: 8 segments of L = 1024 (N = 2048); segments 4 and 5 hold
// a loud tone (a spike in a low-level white background: far from flat, s about -15), the others
// only the background (flat apart from the scatter of noise magnitudes, s about -1.7). The
// detector flags every quiet segment; an all-silent frame flags nothing.
TEST(SegmentSpectra, AnyNoiseFollowsTheFlags) {
    const std::int32_t L = 1024;
    const std::int32_t n = 8;
    std::mt19937 rng(11);
    std::vector<float> frame(static_cast<std::size_t>(n * L));
    for (std::size_t m = 0; m < frame.size(); ++m) {
        frame[m] = static_cast<float>(0.01 * (rng() / 4294967296.0 - 0.5));
        const std::size_t segment = m / L;
        if (segment == 4 || segment == 5) frame[m] += static_cast<float>(std::sin(0.3 * static_cast<double>(m)));
    }
    const NoiseEngine engine;
    const SegmentSpectra noisy = engine.analyseSegments(engine.segmentFrame(frame, L, 0, n * L), 5.0f);
    ASSERT_EQ(noisy.noiseFlags.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(noisy.noiseFlags, (std::vector<std::int32_t>{1, 1, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(noisy.anyNoise, 1);

    const std::vector<float> silence(frame.size(), 0.0f);
    const SegmentSpectra silent = engine.analyseSegments(engine.segmentFrame(silence, L, 0, n * L), 5.0f);
    EXPECT_EQ(silent.noiseFlags, std::vector<std::int32_t>(static_cast<std::size_t>(n), 0));
    EXPECT_EQ(silent.anyNoise, 0);
}

// analyseFrameSamples reads the segments from the frame instead of a table of them: spectra and
// flags must be those of analyseSegments(segmentFrame(...)) bit for bit, over the shapes of frame
// that segmentFrame tells apart (a short last segment, a frame within the overlap, no overlap,
// a length that is not a power of two, a hop of one).
TEST(SegmentSpectra, FrameSamplesGiveTheSpectraOfTheSegmentTable) {
    struct Shape {
        std::int32_t frameLength, segmentLength, segmentOverlap;
    };
    const NoiseEngine engine;
    for (const Shape shape : {Shape{9600, 480, 160}, Shape{9601, 480, 160}, Shape{100, 480, 160},
                              Shape{5000, 512, 0}, Shape{3000, 300, 299}, Shape{1, 2, 1}}) {
        SCOPED_TRACE("frame " + std::to_string(shape.frameLength) + ", segment " +
                     std::to_string(shape.segmentLength) + ", overlap " + std::to_string(shape.segmentOverlap));
        std::mt19937 rng(static_cast<std::uint32_t>(shape.frameLength));
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<float> frame(static_cast<std::size_t>(shape.frameLength));
        for (float& v : frame) v = noise(rng);
        // The first half of the frame is louder, so that some segments are flagged and some not.
        for (std::size_t m = 0; m < frame.size() / 2; ++m) frame[m] += std::sin(0.05f * static_cast<float>(m));

        const SegmentSpectra expected = engine.analyseSegments(
            engine.segmentFrame(frame, shape.segmentLength, shape.segmentOverlap, shape.frameLength), 5.0f);
        // Spectra and workspace that held a larger frame's figures before: nothing of them may show.
        SegmentSpectra spectra =
            engine.analyseSegments(engine.segmentFrame(std::vector<float>(20000, 7.0f), 600, 100, 20000), 5.0f);
        FrameWorkspace workspace;
        workspace.transform.assign(70000, NAN);
        engine.analyseFrameSamples(frame, shape.segmentLength, shape.segmentOverlap, shape.frameLength, 5.0f, spectra,
                                   workspace);
        ASSERT_EQ(spectra.segmentCount, expected.segmentCount);
        ASSERT_EQ(spectra.fftSize, expected.fftSize);
        EXPECT_EQ(spectra.noiseFlags, expected.noiseFlags);
        EXPECT_EQ(spectra.anyNoise, expected.anyNoise);
        for (std::int32_t i = 0; i < expected.segmentCount; ++i) {
            const auto bytes = static_cast<std::size_t>(expected.fftSize / 2) * sizeof(float);
            EXPECT_EQ(std::memcmp(spectra.magnitudes[i].data(), expected.magnitudes[i].data(), bytes), 0) << i;
            EXPECT_EQ(std::memcmp(spectra.phases[i].data(), expected.phases[i].data(), bytes), 0) << i;
        }
    }
}

}  // namespace
}  // namespace hushmark
