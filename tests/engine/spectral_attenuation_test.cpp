// Spectral attenuation: the zero-subtraction round trip, the per-bin rule (band, cap, floor,
// phase) read back from the output with a double-precision DFT, and the bins where nothing is
// known about the noise.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr std::uint32_t kSeed = 20261220;

// Relative RMS error of one float transform of length n, ‖δx‖₂ <= γ·‖x‖₂: one rounding per
// butterfly stage (log2 n) plus the roundings that the twiddle recurrence accumulates, one per
// step and up to n/4 in the last stage.
double transformError(std::int32_t n) { return kEpsilon * (std::log2(static_cast<double>(n)) + n / 4.0); }

// X[k] = sum x[m] e^(-2 pi i m k / n) of x followed by zeros, in double.
std::complex<double> dftBin(const std::vector<float>& x, std::int32_t n, std::int32_t k) {
    std::complex<double> sum = 0.0;
    for (std::size_t m = 0; m < x.size(); ++m) {
        const std::int64_t index = (static_cast<std::int64_t>(m) * k) % n;
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(index) / static_cast<double>(n);
        sum += static_cast<double>(x[m]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return sum;
}

double norm2(const std::vector<float>& x) {
    double sum = 0.0;
    for (const float v : x) {
        sum += static_cast<double>(v) * v;
    }
    return std::sqrt(sum);
}

// A state holding the given spectra, with a neutral estimate (profile 0, ratio 1, mean 1) of
// fftSize/2 bins and the given noise flag summary.
ChannelNoiseState stateWithSpectra(const std::vector<std::vector<float>>& magnitudes,
                                   const std::vector<std::vector<float>>& phases, std::int32_t segmentLength,
                                   std::int32_t fftSize, std::int32_t anyNoise) {
    const auto count = static_cast<std::int32_t>(magnitudes.size());
    const std::int32_t half = fftSize / 2;
    ChannelNoiseState state;
    state.status = kFrameProcessed;
    state.profileValid = 1;
    state.magnitudes = RowTable(count, half);
    state.phases = RowTable(count, half);
    for (std::int32_t s = 0; s < count; ++s) {
        for (std::int32_t k = 0; k < half; ++k) {
            state.magnitudes[s][static_cast<std::size_t>(k)] = magnitudes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
            state.phases[s][static_cast<std::size_t>(k)] = phases[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
        }
    }
    state.noiseFlags.assign(static_cast<std::size_t>(count), 0);
    state.anyNoise = anyNoise;
    state.segmentCount = count;
    state.segmentLength = segmentLength;
    state.fftSize = fftSize;
    state.profile.assign(static_cast<std::size_t>(half), 0.0f);
    state.smoothedNoise.assign(static_cast<std::size_t>(half), 1.0f);
    state.detailRatio.assign(static_cast<std::size_t>(half), 1.0f);
    state.meanNoise.assign(static_cast<std::size_t>(half), 1.0f);
    return state;
}

// Segments analysed like the segment analysis does it (magnitude and phase of bins 0 .. H - 1,
// in double, stored as float), in a state ready for attenuation.
ChannelNoiseState analysedState(const std::vector<std::vector<float>>& segments, std::int32_t fftSize) {
    const std::int32_t half = fftSize / 2;
    std::vector<std::vector<float>> magnitudes(segments.size(), std::vector<float>(static_cast<std::size_t>(half)));
    std::vector<std::vector<float>> phases = magnitudes;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        for (std::int32_t k = 0; k < half; ++k) {
            const std::complex<double> bin = dftBin(segments[s], fftSize, k);
            magnitudes[s][static_cast<std::size_t>(k)] = static_cast<float>(std::abs(bin));
            phases[s][static_cast<std::size_t>(k)] = k == 0 ? (bin.real() < 0.0 ? static_cast<float>(std::numbers::pi) : 0.0f)
                                                            : static_cast<float>(std::arg(bin));
        }
    }
    return stateWithSpectra(magnitudes, phases, static_cast<std::int32_t>(segments.front().size()), fftSize, 1);
}

// The run's band table.
const BandShapeTable& realCaps() { return kBandShapes; }

BandEdges edgesAt(double sampleRate) { return bandEdgesAt(sampleRate); }

struct RoundTripCase {
    std::int32_t segmentLength;
    std::int32_t fftSize;
    std::int32_t segmentCount;
};

void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << "L " << c.segmentLength << ", N " << c.fftSize << ", " << c.segmentCount << " segments";
}

class ZeroSubtractionRoundTrip : public testing::TestWithParam<RoundTripCase> {
protected:
    void SetUp() override {
        const RoundTripCase& c = GetParam();
        std::mt19937 rng(kSeed + static_cast<std::uint32_t>(c.segmentLength));
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        segments.assign(static_cast<std::size_t>(c.segmentCount), std::vector<float>(static_cast<std::size_t>(c.segmentLength)));
        for (auto& segment : segments) {
            for (float& v : segment) {
                v = sample(rng);
            }
        }
        // A constant offset makes bin 0 large and, in one segment, negative (phase pi).
        for (float& v : segments.back()) {
            v -= 2.0f;
        }
    }

    // Every segment as analysed, less its Nyquist component X[H] (-1)^j / N, which the
    // magnitude and phase rows do not carry.
    void expectSegmentsBack(const SegmentSet& result, const std::string& what) const {
        const RoundTripCase& c = GetParam();
        ASSERT_EQ(result.segmentCount, c.segmentCount) << what;
        ASSERT_EQ(result.segmentLength, c.segmentLength) << what;
        for (std::int32_t s = 0; s < c.segmentCount; ++s) {
            const std::vector<float>& x = segments[static_cast<std::size_t>(s)];
            const double nyquist = dftBin(x, c.fftSize, c.fftSize / 2).real();
            // The inverse transform's error, plus one rounding each of magnitude, phase and the
            // two products per bin, which add about 4·ε·‖x‖₂ per sample.
            const double tolerance = (transformError(c.fftSize) + 4.0 * kEpsilon) * norm2(x);
            for (std::int32_t j = 0; j < c.segmentLength; ++j) {
                const double expected = x[static_cast<std::size_t>(j)] - nyquist * (j % 2 == 0 ? 1.0 : -1.0) / c.fftSize;
                EXPECT_NEAR(result.segments[s][static_cast<std::size_t>(j)], expected, tolerance)
                    << what << ": L " << c.segmentLength << ", N " << c.fftSize << ", segment " << s << ", sample " << j
                    << ", seed " << kSeed;
            }
        }
    }

    std::vector<std::vector<float>> segments;
};

TEST_P(ZeroSubtractionRoundTrip, SegmentsComeBackAsAnalysedLessTheirNyquistComponent) {
    const ChannelNoiseState state = analysedState(segments, GetParam().fftSize);
    expectSegmentsBack(NoiseEngine{}.attenuate(state, edgesAt(48000.0), realCaps()), "profile 0");
}

TEST_P(ZeroSubtractionRoundTrip, BinsWithoutKnownNoiseSubtractNothing) {
    const NoiseEngine engine;
    const ChannelNoiseState reference = analysedState(segments, GetParam().fftSize);
    const SegmentSet untouched = engine.attenuate(reference, edgesAt(48000.0), realCaps());

    struct Unknown {
        std::string name;
        float profile;
        float detailRatio;
        float meanNoise;
    };
    const float big = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Unknown& u : {Unknown{"meanNoise 0", 1.0f, 1.0f, 0.0f},
                             Unknown{"detailRatio infinite", 1.0f, inf, 1e-30f},
                             Unknown{"profile times ratio overflows", big, big, 1e-30f},
                             Unknown{"profile not a number", std::nanf(""), 1.0f, 1e-30f}}) {
        ChannelNoiseState state = analysedState(segments, GetParam().fftSize);
        state.profile.assign(state.profile.size(), u.profile);
        state.detailRatio.assign(state.detailRatio.size(), u.detailRatio);
        state.meanNoise.assign(state.meanNoise.size(), u.meanNoise);
        const SegmentSet result = engine.attenuate(state, edgesAt(48000.0), realCaps());
        for (std::int32_t s = 0; s < result.segmentCount; ++s) {
            for (std::int32_t j = 0; j < result.segmentLength; ++j) {
                // Same magnitudes, same arithmetic: the very same samples.
                ASSERT_EQ(result.segments[s][static_cast<std::size_t>(j)], untouched.segments[s][static_cast<std::size_t>(j)])
                    << u.name << ", segment " << s << ", sample " << j;
            }
        }
    }

    // A state without an estimate subtracts nothing rather than reading past its arrays.
    ChannelNoiseState empty = analysedState(segments, GetParam().fftSize);
    empty.profile.clear();
    const SegmentSet result = engine.attenuate(empty, edgesAt(48000.0), realCaps());
    for (std::int32_t s = 0; s < result.segmentCount; ++s) {
        for (std::int32_t j = 0; j < result.segmentLength; ++j) {
            ASSERT_EQ(result.segments[s][static_cast<std::size_t>(j)], untouched.segments[s][static_cast<std::size_t>(j)])
                << "no profile, segment " << s << ", sample " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZeroSubtractionRoundTrip,
                         testing::Values(RoundTripCase{2, 4, 2}, RoundTripCase{3, 8, 2}, RoundTripCase{16, 32, 3},
                                         RoundTripCase{100, 256, 2}, RoundTripCase{1024, 2048, 2}),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                             std::string name = "L";
                             name += std::to_string(info.param.segmentLength);
                             name += "_N";
                             name += std::to_string(info.param.fftSize);
                             return name;
                         });

// One segment whose output keeps all N samples of the inverse transform, so that the DFT of
// the output gives back the attenuated spectrum bin by bin.
class AttenuatedBins : public testing::Test {
protected:
    static constexpr std::int32_t kFft = 256;
    static constexpr std::int32_t kHalf = kFft / 2;

    ChannelNoiseState fullLengthState(const std::vector<float>& magnitudes, const std::vector<float>& phases,
                                      std::int32_t anyNoise, std::int32_t fftSize = kFft) const {
        return stateWithSpectra({magnitudes}, {phases}, fftSize, fftSize, anyNoise);
    }

    // The output's spectrum at bin k, in double.
    static std::complex<double> binOf(const SegmentSet& result, std::int32_t fftSize, std::int32_t k) {
        const std::span<const float> row = result.segments[0];
        return dftBin(std::vector<float>(row.begin(), row.end()), fftSize, k) ;
    }

    // Per bin, |error| <= ‖DFT(δx)‖₂ = sqrt(N)·‖δx‖₂ <= sqrt(N)·γ·‖x‖₂ = γ·‖A‖₂ (Parseval:
    // ‖x‖₂ = ‖A‖₂ / sqrt(N) for the output x of the N-point spectrum A, ‖A‖₂ <= sqrt(2)·‖m‖₂),
    // plus one rounding of each of the two products per bin.
    static double binTolerance(const std::vector<float>& magnitudes, std::int32_t fftSize) {
        return (transformError(fftSize) + 2.0 * kEpsilon) * std::sqrt(2.0) * norm2(magnitudes);
    }

    static std::vector<float> phasesFor(std::int32_t half) {
        std::vector<float> phases(static_cast<std::size_t>(half));
        for (std::int32_t k = 1; k < half; ++k) {
            phases[static_cast<std::size_t>(k)] = static_cast<float>(std::fmod(0.7 * k, 2.0 * std::numbers::pi) - std::numbers::pi);
        }
        return phases;
    }
};

TEST_F(AttenuatedBins, BandOfEachBinByStrictComparisonAndRowByAnyNoise) {
    // Edges exactly at bins 8, 40 and 100 of a 256-point spectrum (exact floats).
    const BandEdges edges{{8.0f / kFft, 40.0f / kFft, 100.0f / kFft}};
    BandShapeTable caps;
    caps.rows[0] = {4.0f, 5.0f, 6.0f, 7.0f};
    caps.rows[1] = {1.0f, 2.0f, 3.0f, 4.0f};
    // rho = 100 exceeds every cap; P·D = 0.1, so a = 1 - 0.1·c tells the cap of each bin.
    const std::vector<float> magnitudes(kHalf, 1.0f);
    const std::vector<float> phases = phasesFor(kHalf);
    const std::int32_t firstOfBand[] = {0, 8, 40, 100, kHalf};
    for (const std::int32_t anyNoise : {0, 1, 2}) {
        ChannelNoiseState state = fullLengthState(magnitudes, phases, anyNoise);
        state.meanNoise.assign(kHalf, 0.01f);
        state.profile.assign(kHalf, 1.0f);
        state.detailRatio.assign(kHalf, 0.1f);
        const std::array<float, 4>& row = caps.rows[anyNoise == 1 ? 1 : 0];
        const SegmentSet result = NoiseEngine{}.attenuate(state, edges, caps);
        const double tolerance = binTolerance(magnitudes, kFft);
        for (std::int32_t band = 0; band < 4; ++band) {
            for (std::int32_t k = firstOfBand[band]; k < firstOfBand[band + 1]; ++k) {
                const double expected = 1.0f - row[static_cast<std::size_t>(band)] * 1.0f * 0.1f;
                EXPECT_NEAR(std::abs(binOf(result, kFft, k)), expected, tolerance)
                    << "anyNoise " << anyNoise << ", bin " << k << ", band " << band;
            }
        }
    }
}

struct RateCase {
    double sampleRate;
    std::int32_t fftSize;
    std::int32_t firstOfBand[3];  // first bin of bands 1, 2, 3 (H when the band is empty)
};

TEST_F(AttenuatedBins, BandsAtRealSampleRates) {
    BandShapeTable caps;
    caps.rows[1] = {1.0f, 2.0f, 3.0f, 4.0f};
    for (const RateCase& c : {RateCase{44100.0, 16384, {19, 2973, 5945}}, RateCase{48000.0, 1024, {2, 171, 342}},
                              RateCase{32000.0, 1024, {2, 256, 512}}, RateCase{16000.0, 1024, {4, 512, 512}}}) {
        const std::int32_t half = c.fftSize / 2;
        // Only the bins looked at carry a magnitude, which keeps the transform's error small
        // at N = 16384.
        std::vector<float> magnitudes(static_cast<std::size_t>(half), 0.0f);
        magnitudes[0] = magnitudes[static_cast<std::size_t>(half - 1)] = 1.0f;
        for (const std::int32_t first : c.firstOfBand) {
            if (first < half) {
                magnitudes[static_cast<std::size_t>(first - 1)] = magnitudes[static_cast<std::size_t>(first)] = 1.0f;
            }
        }
        ChannelNoiseState state = fullLengthState(magnitudes, phasesFor(half), 1, c.fftSize);
        state.meanNoise.assign(static_cast<std::size_t>(half), 0.01f);
        state.profile.assign(static_cast<std::size_t>(half), 1.0f);
        state.detailRatio.assign(static_cast<std::size_t>(half), 0.1f);
        const SegmentSet result = NoiseEngine{}.attenuate(state, edgesAt(c.sampleRate), caps);
        const double tolerance = binTolerance(magnitudes, c.fftSize);
        const auto expectBand = [&](std::int32_t k, std::int32_t band) {
            EXPECT_NEAR(std::abs(binOf(result, c.fftSize, k)), 1.0 - 0.1 * (band + 1), tolerance)
                << "rate " << c.sampleRate << ", N " << c.fftSize << ", bin " << k << ", band " << band;
        };
        expectBand(0, 0);
        for (std::int32_t band = 1; band < 4; ++band) {
            const std::int32_t first = c.firstOfBand[band - 1];
            if (first < half) {
                expectBand(first - 1, band - 1);
                expectBand(first, band);
            }
        }
        expectBand(half - 1, c.firstOfBand[2] < half ? 3 : (c.firstOfBand[1] < half ? 2 : 1));
    }
}

TEST_F(AttenuatedBins, CapTieFloorPhaseAndFirstProfileFrame) {
    // Band 1 everywhere but bin 0 (cap 2 in both rows).
    const BandEdges edges{{1.0f / kFft, 1.0f, 1.0f}};
    struct Bin {
        std::string name;
        float magnitude;
        float meanNoise;
        float profileTimesRatio;
        double expected;
    };
    const std::vector<Bin> bins = {
        {"rho below cap", 1.5f, 1.0f, 0.25f, 1.5 - 1.5 * 0.25},
        {"rho equal to cap", 2.0f, 1.0f, 0.25f, 2.0 - 2.0 * 0.25},
        {"rho above cap", 3.0f, 1.0f, 0.25f, 3.0 - 2.0 * 0.25},
        {"zero magnitude", 0.0f, 1.0f, 0.25f, 0.0},
        // More than twice the magnitude subtracted: without a floor the bin would come back
        // inverted with magnitude 2, louder than it went in.
        {"floored", 1.0f, 1.0f, 3.0f, 0.0},
        {"floored, rho capped", 10.0f, 1.0f, 6.0f, 0.0},
        {"exactly cancelled", 1.0f, 1.0f, 1.0f, 0.0},
    };
    const std::int32_t perCase = (kHalf - 1) / static_cast<std::int32_t>(bins.size());
    std::vector<float> magnitudes(kHalf, 0.0f);
    const std::vector<float> phases = phasesFor(kHalf);
    ChannelNoiseState base = fullLengthState(magnitudes, phases, 1);
    for (std::size_t b = 0; b < bins.size(); ++b) {
        for (std::int32_t i = 0; i < perCase; ++i) {
            const auto k = static_cast<std::size_t>(1 + static_cast<std::int32_t>(b) * perCase + i);
            magnitudes[k] = bins[b].magnitude;
            base.meanNoise[k] = bins[b].meanNoise;
            base.profile[k] = 1.0f;
            base.detailRatio[k] = bins[b].profileTimesRatio;
        }
    }
    ChannelNoiseState state = fullLengthState(magnitudes, phases, 1);
    state.meanNoise = base.meanNoise;
    state.profile = base.profile;
    state.detailRatio = base.detailRatio;
    const SegmentSet result = NoiseEngine{}.attenuate(state, edges, realCaps());
    const double tolerance = binTolerance(magnitudes, kFft);
    for (std::size_t b = 0; b < bins.size(); ++b) {
        for (std::int32_t i = 0; i < perCase; ++i) {
            const auto k = 1 + static_cast<std::int32_t>(b) * perCase + i;
            const std::complex<double> bin = binOf(result, kFft, k);
            EXPECT_NEAR(std::abs(bin), bins[b].expected, tolerance) << bins[b].name << ", bin " << k;
            if (bins[b].expected > 0.0) {
                // The phase is kept: the bin is a positive multiple of e^(i phi).
                const double phi = phases[static_cast<std::size_t>(k)];
                EXPECT_NEAR(bin.real(), bins[b].expected * std::cos(phi), tolerance) << bins[b].name << ", bin " << k;
                EXPECT_NEAR(bin.imag(), bins[b].expected * std::sin(phi), tolerance) << bins[b].name << ", bin " << k;
            }
        }
    }
}

TEST_F(AttenuatedBins, FirstProfileFrameSubtractsCappedMeanNoise) {
    // When the profile is the frame's own smoothed noise, P·D = M: bins up to c·M vanish and
    // louder ones lose c·M (cap 2 in band 1, which holds every bin but 0 here).
    const BandEdges edges{{1.0f / kFft, 1.0f, 1.0f}};
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> level(0.1f, 4.0f);
    std::vector<float> magnitudes(kHalf);
    ChannelNoiseState base = fullLengthState(magnitudes, phasesFor(kHalf), 1);
    for (std::int32_t k = 0; k < kHalf; ++k) {
        const auto i = static_cast<std::size_t>(k);
        magnitudes[i] = level(rng);
        base.meanNoise[i] = level(rng) * 0.5f;
        base.smoothedNoise[i] = level(rng);
        base.profile[i] = base.smoothedNoise[i];
        base.detailRatio[i] = base.meanNoise[i] / base.smoothedNoise[i];
    }
    ChannelNoiseState state = fullLengthState(magnitudes, phasesFor(kHalf), 1);
    state.meanNoise = base.meanNoise;
    state.smoothedNoise = base.smoothedNoise;
    state.profile = base.profile;
    state.detailRatio = base.detailRatio;
    const SegmentSet result = NoiseEngine{}.attenuate(state, edges, realCaps());
    // P·D rounds twice away from M: a few ε·m more per bin.
    const double tolerance = binTolerance(magnitudes, kFft) + 8.0 * kEpsilon * 4.0;
    for (std::int32_t k = 1; k < kHalf; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const double expected = std::max(static_cast<double>(magnitudes[i]) - 2.0 * state.meanNoise[i], 0.0);
        EXPECT_NEAR(std::abs(binOf(result, kFft, k)), expected, tolerance) << "bin " << k << ", seed " << kSeed;
    }
}

TEST_F(AttenuatedBins, NoBinGrowsWhateverIsSubtracted) {
    std::mt19937 rng(kSeed + 1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> magnitudes(kHalf);
    ChannelNoiseState base = fullLengthState(magnitudes, phasesFor(kHalf), 1);
    for (std::int32_t k = 0; k < kHalf; ++k) {
        const auto i = static_cast<std::size_t>(k);
        magnitudes[i] = std::exp(8.0f * unit(rng) - 4.0f);
        base.meanNoise[i] = std::exp(8.0f * unit(rng) - 4.0f);
        base.profile[i] = std::exp(8.0f * unit(rng) - 4.0f);
        base.detailRatio[i] = std::exp(4.0f * unit(rng) - 2.0f);
    }
    ChannelNoiseState state = fullLengthState(magnitudes, phasesFor(kHalf), 1);
    state.meanNoise = base.meanNoise;
    state.profile = base.profile;
    state.detailRatio = base.detailRatio;
    const SegmentSet result = NoiseEngine{}.attenuate(state, edgesAt(48000.0), realCaps());
    const double tolerance = binTolerance(magnitudes, kFft);
    for (std::int32_t k = 0; k < kHalf; ++k) {
        EXPECT_LE(std::abs(binOf(result, kFft, k)), magnitudes[static_cast<std::size_t>(k)] + tolerance)
            << "bin " << k << ", seed " << kSeed + 1;
    }
}

// An estimate made from band-limited noise, whose upper bins are exactly zero in every segment,
// the noise segment included: meanNoise is 0 there (rho = 0/0), and smoothedNoise reaches 0 at
// the last bin (detailRatio 0/0). With that estimate as the first profile, and under a carried
// profile, every segment comes back finite.
TEST(AttenuationWithAnEstimate, BandLimitedNoiseWithExactlyZeroBinsGivesFiniteSegments) {
    constexpr std::int32_t kLength = 64;
    constexpr std::int32_t kFftSize = 128;
    constexpr std::int32_t kHalf = kFftSize / 2;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(0.5f, 1.5f);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    std::vector<std::vector<float>> magnitudes(4, std::vector<float>(kHalf, 0.0f));
    std::vector<std::vector<float>> phases = magnitudes;
    for (std::size_t s = 0; s < 4; ++s) {
        for (std::size_t k = 0; k < kHalf / 2; ++k) {
            magnitudes[s][k] = level(rng) * (s == 2 ? 10.0f : 1.0f);
            phases[s][k] = k == 0 ? 0.0f : angle(rng);
        }
    }
    const NoiseEngine engine;
    ChannelNoiseState state = stateWithSpectra(magnitudes, phases, kLength, kFftSize, 1);
    state.noiseFlags = {0, 1, 0, 0};
    SegmentSpectra spectra;
    spectra.magnitudes = state.magnitudes;
    spectra.noiseFlags = state.noiseFlags;
    spectra.anyNoise = 1;
    spectra.segmentCount = 4;
    spectra.segmentLength = kLength;
    spectra.fftSize = kFftSize;
    const NoiseEstimate estimate = engine.estimateNoise(spectra);
    ASSERT_EQ(estimate.meanNoise[40], 0.0f);
    ASSERT_EQ(estimate.smoothedNoise[kHalf - 1], 0.0f);
    ASSERT_EQ(estimate.detailRatio[kHalf - 1], 0.0f);

    for (const bool carried : {false, true}) {
        state.profile = carried ? std::vector<float>(kHalf, 0.7f) : estimate.smoothedNoise;
        state.smoothedNoise = estimate.smoothedNoise;
        state.detailRatio = estimate.detailRatio;
        state.meanNoise = estimate.meanNoise;
        const SegmentSet result = engine.attenuate(state, edgesAt(48000.0), realCaps());
        for (std::int32_t s = 0; s < result.segmentCount; ++s) {
            for (std::int32_t j = 0; j < result.segmentLength; ++j) {
                ASSERT_TRUE(std::isfinite(result.segments[s][static_cast<std::size_t>(j)]))
                    << (carried ? "carried profile" : "first profile") << ", segment " << s << ", sample " << j;
            }
        }
    }
}

}  // namespace
}  // namespace hushmark
