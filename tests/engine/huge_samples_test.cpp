// Frames holding samples near the limits of float: the frame processor must hand back finite
// samples for any finite input. Found by the processFrame fuzzer: a segment with a sample of
// 3.4e38 overflows the forward transform (a sum of N such values), and the cleaned frame came
// back full of infinities and NaNs. Such a frame now keeps its input; ordinary and tiny values
// are still cleaned.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr std::int32_t kSegment = 64;
constexpr std::int32_t kOverlap = 16;
constexpr std::int32_t kFrame = 1024;

BandEdges edges() { return bandEdgesAt(48000.0); }

const BandShapeTable& shapes() { return kBandShapes; }

// Quiet noise with loud tone bursts, so the detector finds noise-only segments.
std::vector<float> burstsInNoise(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> x(kFrame);
    for (std::int32_t i = 0; i < kFrame; ++i) {
        x[static_cast<std::size_t>(i)] = noise(random) + ((i / 128) % 2 == 1 ? 0.5f * std::sin(0.2f * i) : 0.0f);
    }
    return x;
}

struct HugeCase {
    const char* name;
    float value;    // put at every position listed
    bool profile;   // the frame arrives with a profile from an earlier frame
};

// A frame state carrying the profile and estimate of an earlier, ordinary frame.
ChannelNoiseState withProfile(const NoiseEngine& engine) {
    ChannelNoiseState first;
    first.samples = burstsInNoise(1);
    first = engine.processFrame(std::move(first), kFrame, edges(), shapes(), kSegment, kOverlap, 5.0f);
    EXPECT_EQ(first.status, kFrameProcessed);
    ChannelNoiseState state;
    state.profileValid = first.profileValid;
    state.profile = first.profile;
    state.smoothedNoise = first.smoothedNoise;
    state.detailRatio = first.detailRatio;
    state.meanNoise = first.meanNoise;
    return state;
}

class HugeSamples : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeSamples, FrameStaysFinite) {
    const HugeCase& c = GetParam();
    const NoiseEngine engine;
    ChannelNoiseState state = c.profile ? withProfile(engine) : ChannelNoiseState{};
    std::vector<float> input = burstsInNoise(2);
    for (const std::int32_t at : {200, 201, 600}) input[static_cast<std::size_t>(at)] = c.value;
    state.samples = input;
    state = engine.processFrame(std::move(state), kFrame, edges(), shapes(), kSegment, kOverlap, 5.0f);
    // Without a profile a frame may also come back deferred, with its (finite) input.
    if (c.profile) {
        ASSERT_EQ(state.status, kFrameProcessed) << c.name;
    }
    ASSERT_EQ(state.samples.size(), static_cast<std::size_t>(kFrame)) << c.name;
    for (std::size_t i = 0; i < state.samples.size(); ++i) {
        ASSERT_TRUE(std::isfinite(state.samples[i])) << c.name << ", sample " << i << " = " << state.samples[i];
    }
}

const HugeCase kCases[] = {
    {"LargestFloat", std::numeric_limits<float>::max(), false},
    {"LargestNegativeFloat", -std::numeric_limits<float>::max(), false},
    {"LargestFloatWithProfile", std::numeric_limits<float>::max(), true},
    {"OneE36WithProfile", 1e36f, true},
    {"DenormalWithProfile", std::numeric_limits<float>::denorm_min(), true},
};

INSTANTIATE_TEST_SUITE_P(Values, HugeSamples, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

// An overflowing frame keeps its input exactly; an ordinary frame is still cleaned.
TEST(HugeSamplesFallback, OverflowingFrameKeepsItsInputOrdinaryFrameIsCleaned) {
    const NoiseEngine engine;
    std::vector<float> huge = burstsInNoise(3);
    huge[300] = std::numeric_limits<float>::max();
    ChannelNoiseState state = withProfile(engine);
    state.samples = huge;
    state = engine.processFrame(std::move(state), kFrame, edges(), shapes(), kSegment, kOverlap, 5.0f);
    ASSERT_EQ(state.status, kFrameProcessed);
    EXPECT_EQ(state.samples, huge);

    const std::vector<float> ordinary = burstsInNoise(3);
    ChannelNoiseState plain = withProfile(engine);
    plain.samples = ordinary;
    plain = engine.processFrame(std::move(plain), kFrame, edges(), shapes(), kSegment, kOverlap, 5.0f);
    ASSERT_EQ(plain.status, kFrameProcessed);
    EXPECT_NE(plain.samples, ordinary);
}

}  // namespace
}  // namespace hushmark
