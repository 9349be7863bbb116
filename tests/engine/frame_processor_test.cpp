// The frame processor: its four status paths, the profile blend, frames without known noise in
// some bins, short frames, and a property test of the whole path over random frames and
// parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/noise_engine.h"
#include "tests/support/speech_like_signal.h"

namespace hushmark {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr std::int32_t kFrameLength = 96000;
constexpr std::int32_t kSegmentLength = 4800;
constexpr std::int32_t kOverlap = 1600;
constexpr float kThreshold = 5.0f;
constexpr double kSampleRate = 48000.0;

// Relative RMS error of one float transform of length n (log2 n stage roundings plus up to n/4
// accumulated by the twiddle recurrence).
double transformError(std::int32_t n) { return kEpsilon * (std::log2(static_cast<double>(n)) + n / 4.0); }

BandEdges edgesAt(double sampleRate) { return bandEdgesAt(sampleRate); }

const BandShapeTable& caps() { return kBandShapes; }

std::vector<float> noisyAudio(std::int32_t length, std::uint32_t seed, float noiseLevel) {
    return hushmark::test_signals::speechLikeBursts(length, seed, noiseLevel, kSampleRate);
}

double rms(std::span<const float> x) {
    double sum = 0.0;
    for (const float v : x) {
        sum += static_cast<double>(v) * v;
    }
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

ChannelNoiseState pendingState(std::vector<float> samples) {
    ChannelNoiseState state;
    state.samples = std::move(samples);
    return state;
}

// What the run loop carries from one frame to the next: the profile and the latest estimate.
void carryNoise(const ChannelNoiseState& from, ChannelNoiseState& to) {
    to.profileValid = from.profileValid;
    to.profile = from.profile;
    to.smoothedNoise = from.smoothedNoise;
    to.detailRatio = from.detailRatio;
    to.meanNoise = from.meanNoise;
}

void expectAllFinite(const std::vector<float>& x, const std::string& what) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(std::isfinite(x[i])) << what << ", sample " << i;
    }
}

void expectEqualRows(const RowTable& a, const RowTable& b, const std::string& what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.columns(), b.columns()) << what;
    for (std::int32_t r = 0; r < a.rows(); ++r) {
        for (std::int32_t c = 0; c < a.columns(); ++c) {
            ASSERT_EQ(a[r][static_cast<std::size_t>(c)], b[r][static_cast<std::size_t>(c)])
                << what << ", row " << r << ", column " << c;
        }
    }
}

SegmentSpectra spectraOf(const ChannelNoiseState& state) {
    SegmentSpectra spectra;
    spectra.magnitudes = state.magnitudes;
    spectra.phases = state.phases;
    spectra.noiseFlags = state.noiseFlags;
    spectra.anyNoise = state.anyNoise;
    spectra.segmentCount = state.segmentCount;
    spectra.segmentLength = state.segmentLength;
    spectra.fftSize = state.fftSize;
    return spectra;
}

class FrameProcessor : public testing::Test {
protected:
    ChannelNoiseState process(ChannelNoiseState state, std::int32_t frameLength = kFrameLength,
                              float threshold = kThreshold) const {
        return engine.processFrame(std::move(state), frameLength, edgesAt(kSampleRate), caps(), kSegmentLength,
                                   kOverlap, threshold);
    }

    // A first frame of the channel that holds noise-only segments, processed.
    ChannelNoiseState firstNoisyFrame() const { return process(pendingState(noisyAudio(kFrameLength, 1, 0.01f))); }

    NoiseEngine engine;
};

TEST_F(FrameProcessor, PendingFrameWithNoiseMakesTheProfileAndIsCleaned) {
    const std::vector<float> input = noisyAudio(kFrameLength, 1, 0.01f);
    const ChannelNoiseState result = process(pendingState(input));

    EXPECT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.anyNoise, 1);
    EXPECT_EQ(result.segmentCount, 30);
    EXPECT_EQ(result.fftSize, 16384);
    ASSERT_EQ(result.profileValid, 1);
    // The estimate is this frame's own, and the first profile is a copy of its smoothedNoise.
    const NoiseEstimate own = engine.estimateNoise(spectraOf(result));
    EXPECT_EQ(result.smoothedNoise, own.smoothedNoise);
    EXPECT_EQ(result.detailRatio, own.detailRatio);
    EXPECT_EQ(result.meanNoise, own.meanNoise);
    EXPECT_EQ(result.profile, result.smoothedNoise);

    ASSERT_EQ(result.samples.size(), input.size());
    expectAllFinite(result.samples, "cleaned frame");
    // Every bin loses energy; the frame comes out quieter, and so do the pauses.
    EXPECT_LT(rms(result.samples), rms(input));
    const std::span<const float> pauseIn(input.data() + 2000, 4000);
    const std::span<const float> pauseOut(result.samples.data() + 2000, 4000);
    EXPECT_LT(rms(pauseOut), rms(pauseIn));
}

TEST_F(FrameProcessor, LaterNoisyFrameBlendsItsEstimateIntoTheProfile) {
    const ChannelNoiseState first = firstNoisyFrame();
    ChannelNoiseState second = pendingState(noisyAudio(kFrameLength, 2, 0.01f));
    carryNoise(first, second);
    const ChannelNoiseState result = process(std::move(second));

    ASSERT_EQ(result.status, kFrameProcessed);
    ASSERT_EQ(result.anyNoise, 1);
    // The estimate fields hold the new frame's estimate, not the carried one; the profile is
    // neither the carried one nor the new estimate but a blend (its weights: the one-fifth test
    // below).
    const NoiseEstimate own = engine.estimateNoise(spectraOf(result));
    EXPECT_EQ(result.smoothedNoise, own.smoothedNoise);
    EXPECT_EQ(result.meanNoise, own.meanNoise);
    ASSERT_EQ(result.profile.size(), first.profile.size());
    EXPECT_NE(result.profile, first.profile);
    EXPECT_NE(result.profile, result.smoothedNoise);
    expectAllFinite(result.samples, "blended frame");
}

// A frame whose spectra the test knows exactly: three adjacent segments of L = 8 (no overlap,
// N = 16, H = 8), each an impulse at its first sample, so that every bin of segment i has the
// impulse's height as its magnitude and phase 0. Heights 20, 40, 40: segment 0 is the floor and
// the one candidate, perfectly flat, the other two (as flat) the reference, so at threshold -1
// segment 0 alone holds noise only; its spectrum, a constant, smooths to itself.
constexpr std::int32_t kImpulseSegment = 8;
constexpr std::int32_t kImpulseFrame = 3 * kImpulseSegment;
constexpr float kImpulseThreshold = -1.0f;

ChannelNoiseState impulseFrame() {
    std::vector<float> samples(kImpulseFrame, 0.0f);
    samples[0] = 20.0f;
    samples[kImpulseSegment] = 40.0f;
    samples[2 * kImpulseSegment] = 40.0f;
    return pendingState(std::move(samples));
}

TEST_F(FrameProcessor, ImpulseFrameFixtureHasOneFlatNoiseSegment) {
    const SegmentSpectra spectra =
        engine.analyseSegments(engine.segmentFrame(impulseFrame().samples, kImpulseSegment, 0, kImpulseFrame),
                               kImpulseThreshold);
    ASSERT_EQ(spectra.noiseFlags, (std::vector<std::int32_t>{1, 0, 0}));
    for (const float m : spectra.magnitudes[0]) ASSERT_EQ(m, 20.0f);
}

ChannelNoiseState processImpulseFrame(const NoiseEngine& engine, ChannelNoiseState state) {
    return engine.processFrame(std::move(state), kImpulseFrame, edgesAt(kSampleRate), caps(), kImpulseSegment, 0,
                               kImpulseThreshold);
}

TEST_F(FrameProcessor, ProfileMovesOneFifthOfTheWayToTheNewEstimate) {
    ChannelNoiseState state = impulseFrame();
    state.profileValid = 1;
    state.profile.assign(8, 10.0f);
    // The new estimate is 20 in every bin: 10 becomes 0.8 * 10 + 0.2 * 20 = 12.
    const ChannelNoiseState result = processImpulseFrame(engine, std::move(state));
    ASSERT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.smoothedNoise, std::vector<float>(8, 20.0f));
    EXPECT_EQ(result.profile, std::vector<float>(8, 12.0f));
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(kImpulseFrame));
    expectAllFinite(result.samples, "impulse frame");
}

TEST_F(FrameProcessor, ProfileShorterThanTheSpectraCountsAsNoProfile) {
    ChannelNoiseState state = impulseFrame();
    state.profileValid = 1;
    state.profile.assign(3, 10.0f);
    const ChannelNoiseState result = processImpulseFrame(engine, std::move(state));
    ASSERT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.profileValid, 1);
    EXPECT_EQ(result.profile, std::vector<float>(8, 20.0f));
}

// A holder may size the profile generously (a whole frame's bins for a short frame): the first H
// bins are the profile, and nothing past them is read or changed.
TEST_F(FrameProcessor, LongerProfileIsBlendedOverItsFirstBins) {
    ChannelNoiseState state = impulseFrame();
    state.profileValid = 1;
    state.profile.assign(12, 10.0f);
    const ChannelNoiseState result = processImpulseFrame(engine, std::move(state));
    ASSERT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.profileValid, 1);
    std::vector<float> expected(12, 10.0f);
    std::fill_n(expected.begin(), 8, 12.0f);
    EXPECT_EQ(result.profile, expected);
}

TEST_F(FrameProcessor, PendingFrameWithoutNoiseUsesTheCarriedProfileAndEstimate) {
    const ChannelNoiseState first = firstNoisyFrame();
    const std::vector<float> input = noisyAudio(kFrameLength, 3, 0.01f);
    ChannelNoiseState next = pendingState(input);
    carryNoise(first, next);
    // A threshold no flatness difference reaches: the frame has no noise-only segment.
    const ChannelNoiseState result = process(std::move(next), kFrameLength, 1e9f);

    EXPECT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.anyNoise, 0);
    EXPECT_EQ(result.profileValid, 1);
    // No estimation ran: profile and estimate are the carried ones, bit for bit.
    EXPECT_EQ(result.profile, first.profile);
    EXPECT_EQ(result.smoothedNoise, first.smoothedNoise);
    EXPECT_EQ(result.detailRatio, first.detailRatio);
    EXPECT_EQ(result.meanNoise, first.meanNoise);
    ASSERT_EQ(result.samples.size(), input.size());
    expectAllFinite(result.samples, "frame cleaned with the carried profile");
    EXPECT_LT(rms(result.samples), rms(input));
}

TEST_F(FrameProcessor, PendingFrameWithoutNoiseOrProfileIsDeferredUntouched) {
    const std::vector<float> input = noisyAudio(kFrameLength, 4, 0.01f);
    const ChannelNoiseState result = process(pendingState(input), kFrameLength, 1e9f);

    EXPECT_EQ(result.status, kFrameDeferred);
    EXPECT_EQ(result.samples, input);
    EXPECT_EQ(result.profileValid, 0);
    EXPECT_TRUE(result.profile.empty());
    EXPECT_TRUE(result.smoothedNoise.empty());
    // The analysis is stored like any other.
    EXPECT_EQ(result.anyNoise, 0);
    EXPECT_EQ(result.segmentCount, 30);
    EXPECT_EQ(result.magnitudes.rows(), 30);
    EXPECT_EQ(result.phases.rows(), 30);
    EXPECT_EQ(result.noiseFlags.size(), 30u);
}

// A deferred frame handed back, status and spectra of its first pass still in the state, is
// analysed from its samples again: spectra held on entry are never used.
TEST_F(FrameProcessor, DeferredFrameHandedBackIsAnalysedFromItsSamples) {
    const std::vector<float> input = noisyAudio(kFrameLength, 4, 0.01f);
    ChannelNoiseState deferred = process(pendingState(input), kFrameLength, 1e9f);
    ASSERT_EQ(deferred.status, kFrameDeferred);
    const ChannelNoiseState first = firstNoisyFrame();
    carryNoise(first, deferred);
    const RowTable analysed = deferred.magnitudes;
    // Stale spectra: were they used, every segment would be cleaned to silence.
    deferred.magnitudes = RowTable(deferred.magnitudes.rows(), deferred.magnitudes.columns());
    ChannelNoiseState fresh = pendingState(input);
    carryNoise(first, fresh);

    const ChannelNoiseState result = process(std::move(deferred), kFrameLength, 1e9f);
    const ChannelNoiseState expected = process(std::move(fresh), kFrameLength, 1e9f);
    EXPECT_EQ(result.status, kFrameProcessed);
    expectEqualRows(result.magnitudes, analysed, "magnitudes");
    EXPECT_EQ(result.profile, first.profile);
    EXPECT_EQ(result.samples, expected.samples);
    EXPECT_GT(rms(result.samples), 0.0);
}

TEST_F(FrameProcessor, FrameNoLongerThanTheOverlapIsCleanedNotSilenced) {
    const ChannelNoiseState first = firstNoisyFrame();
    const std::vector<float> whole = noisyAudio(kFrameLength, 5, 0.01f);
    // 1000 samples from the middle of a burst.
    const std::vector<float> input(whole.begin() + 40000, whole.begin() + 41000);
    ChannelNoiseState last = pendingState(input);
    carryNoise(first, last);
    const ChannelNoiseState result = process(std::move(last), 1000);

    EXPECT_EQ(result.status, kFrameProcessed);
    EXPECT_EQ(result.segmentCount, 1);
    ASSERT_EQ(result.samples.size(), input.size());
    expectAllFinite(result.samples, "short frame");
    // The burst is far above the noise: most of it survives the attenuation.
    EXPECT_GT(rms(result.samples), 0.5 * rms(input));
    EXPECT_LE(rms(result.samples), rms(input));

    // Without a profile the short frame is deferred like any other.
    EXPECT_EQ(process(pendingState(input), 1000).status, kFrameDeferred);
}

TEST_F(FrameProcessor, DigitalSilenceFollowedByNoiseGivesFiniteSamples) {
    std::vector<float> input = noisyAudio(kFrameLength, 6, 0.01f);
    std::fill(input.begin(), input.begin() + kFrameLength / 2, 0.0f);

    // Met first, the frame waits for a profile; handed back, it is cleaned.
    ChannelNoiseState deferred = process(pendingState(input));
    ASSERT_EQ(deferred.status, kFrameDeferred);
    const ChannelNoiseState first = firstNoisyFrame();
    carryNoise(first, deferred);
    const ChannelNoiseState handedBack = process(std::move(deferred));

    // Met after a profile exists, it is cleaned at once.
    ChannelNoiseState later = pendingState(input);
    carryNoise(first, later);
    const ChannelNoiseState direct = process(std::move(later));

    for (const ChannelNoiseState* result : {&handedBack, &direct}) {
        ASSERT_EQ(result->status, kFrameProcessed);
        ASSERT_EQ(result->samples.size(), input.size());
        expectAllFinite(result->samples, "silence then noise");
        // Segments 0 .. 13 lie wholly in the silence (their last sample is 13 * 3200 + 4799):
        // zero magnitudes lose nothing and stay silent.
        for (std::size_t p = 0; p < 13 * 3200 + 1600; ++p) {
            ASSERT_EQ(result->samples[p], 0.0f) << "position " << p;
        }
    }
}

// The whole path over random parameter sets inside the engine's domain, run like the run loop
// runs a channel: the profile and estimate travel from frame to frame, deferred frames are
// handed back once a profile exists, and any still deferred at the end are handed back with
// an arbitrary estimate (some of it zero).
TEST(FrameProcessorProperty, LengthKeptSamplesFiniteEnergyBoundedBySegments) {
    constexpr std::uint32_t kPropertySeed = 977;
    std::mt19937 rng(kPropertySeed);
    const NoiseEngine engine;
    const float thresholds[] = {0.0f, -3.0f, 5.0f, 1e6f, -1e6f};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<float> gauss(0.0f, 1.0f);

    for (int trial = 0; trial < 60; ++trial) {
        const auto segmentLength = static_cast<std::int32_t>(std::lround(std::exp(unit(rng) * std::log(3000.0 / 2.0)) * 2.0));
        const auto overlap = static_cast<std::int32_t>(std::floor(unit(rng) * segmentLength));
        const std::int32_t hop = segmentLength - overlap;
        // At most 64 segments per frame keeps the trial quick when the hop is small.
        const std::int32_t longest = std::min(4 * segmentLength, overlap + 64 * hop);
        const float threshold = trial % 6 == 5 ? static_cast<float>(unit(rng) * 20.0 - 10.0) : thresholds[trial % 5];
        const double sampleRate = trial % 3 == 0 ? 16000.0 : (trial % 3 == 1 ? 44100.0 : 96000.0);
        const std::string where = "trial " + std::to_string(trial) + ", L " + std::to_string(segmentLength) + ", O " +
                                  std::to_string(overlap) + ", T " + std::to_string(threshold) + ", seed " +
                                  std::to_string(kPropertySeed);

        std::vector<ChannelNoiseState> frames;
        std::vector<std::vector<float>> inputs;
        for (int f = 0; f < 3; ++f) {
            const auto frameLength = static_cast<std::int32_t>(1 + std::floor(unit(rng) * longest));
            std::vector<float> x(static_cast<std::size_t>(frameLength));
            const float noise = static_cast<float>(std::exp(unit(rng) * 10.0 - 8.0));
            const double pitch = 50.0 + unit(rng) * 400.0;
            for (std::int32_t i = 0; i < frameLength; ++i) {
                const double phase = static_cast<double>(i) / frameLength;
                const bool burst = std::fmod(phase * 3.0, 1.0) < 0.4;
                const bool silent = f == 1 && phase < 0.3;
                const double tone = burst ? 0.5 * std::sin(2.0 * std::numbers::pi * pitch * i / sampleRate) : 0.0;
                x[static_cast<std::size_t>(i)] = silent ? 0.0f : static_cast<float>(tone) + noise * gauss(rng);
            }
            inputs.push_back(x);
            frames.push_back(pendingState(std::move(x)));
        }

        const auto run = [&](std::size_t f) {
            const auto frameLength = static_cast<std::int32_t>(inputs[f].size());
            frames[f] = engine.processFrame(std::move(frames[f]), frameLength, edgesAt(sampleRate), caps(), segmentLength,
                                            overlap, threshold);
        };
        ChannelNoiseState carried;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            carryNoise(carried, frames[f]);
            run(f);
            if (frames[f].status == kFrameProcessed) {
                carried = ChannelNoiseState{};
                carryNoise(frames[f], carried);
                for (std::size_t d = 0; d < f; ++d) {
                    if (frames[d].status == kFrameDeferred) {
                        carryNoise(carried, frames[d]);
                        run(d);
                    }
                }
            }
        }
        for (std::size_t f = 0; f < frames.size(); ++f) {
            if (frames[f].status != kFrameDeferred) {
                continue;
            }
            EXPECT_EQ(frames[f].samples, inputs[f]) << where << ", frame " << f << ": deferred but changed";
            const std::size_t half = static_cast<std::size_t>(frames[f].fftSize / 2);
            ChannelNoiseState& state = frames[f];
            state.profileValid = 1;
            state.profile.resize(half);
            state.smoothedNoise.resize(half);
            state.detailRatio.resize(half);
            state.meanNoise.resize(half);
            for (std::size_t k = 0; k < half; ++k) {
                state.profile[k] = static_cast<float>(unit(rng) * 10.0);
                state.detailRatio[k] = k % 7 == 0 ? 0.0f : static_cast<float>(unit(rng) * 3.0);
                state.meanNoise[k] = k % 5 == 0 ? 0.0f : static_cast<float>(unit(rng) * 5.0);
                state.smoothedNoise[k] = state.profile[k];
            }
            run(f);
        }

        for (std::size_t f = 0; f < frames.size(); ++f) {
            const ChannelNoiseState& result = frames[f];
            ASSERT_EQ(result.status, kFrameProcessed) << where << ", frame " << f;
            ASSERT_EQ(result.samples.size(), inputs[f].size()) << where << ", frame " << f;
            expectAllFinite(result.samples, where + ", frame " + std::to_string(f));
            // Every bin keeps at most its magnitude, so each processed segment keeps at most the
            // energy of the input segment it came from (Parseval; the cut to L samples only
            // removes energy), and each output sample is a convex combination of at most two
            // segment samples, each of which is used once: the frame's energy is bounded by the
            // summed energies of its input segments. (The frame's own energy is not a bound:
            // the attenuation can move energy inside a segment towards samples that the
            // cross-fades weigh more, e.g. L 3, O 2, 12 samples come back 5 % louder.)
            // Rounding: the forward and inverse transforms and a few roundings per sample.
            const auto frameLength = static_cast<std::int32_t>(inputs[f].size());
            const SegmentSet cut = engine.segmentFrame(inputs[f], segmentLength, overlap, frameLength);
            double segmentEnergy = 0.0;
            for (std::int32_t s = 0; s < cut.segmentCount; ++s) {
                for (const float v : cut.segments[s]) {
                    segmentEnergy += static_cast<double>(v) * v;
                }
            }
            const double bound = std::sqrt(segmentEnergy / static_cast<double>(frameLength));
            const double slack = 2.0 * transformError(result.fftSize) + 8.0 * kEpsilon;
            EXPECT_LE(rms(result.samples), bound * (1.0 + slack))
                << where << ", frame " << f << " of " << inputs[f].size() << " samples";
        }
    }
}

}  // namespace
}  // namespace hushmark
