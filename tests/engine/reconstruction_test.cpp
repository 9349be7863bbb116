// Overlap-add reconstruction: unprocessed segments cut by the segmentation rejoin to their
// frame, the cross-fade weights, constants, one-sample overlaps and frames of one segment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr std::uint32_t kSeed = 4242;

// Segments filled row by row from the given values.
SegmentSet segmentsOf(const std::vector<std::vector<float>>& rows) {
    SegmentSet set;
    set.segmentCount = static_cast<std::int32_t>(rows.size());
    set.segmentLength = static_cast<std::int32_t>(rows.front().size());
    set.segments = RowTable(set.segmentCount, set.segmentLength);
    for (std::int32_t s = 0; s < set.segmentCount; ++s) {
        for (std::int32_t j = 0; j < set.segmentLength; ++j) {
            set.segments[s][static_cast<std::size_t>(j)] = rows[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)];
        }
    }
    return set;
}

struct FrameCase {
    std::int32_t segmentLength;
    std::int32_t overlap;
    std::int32_t frameLength;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << "L " << c.segmentLength << ", O " << c.overlap << ", F " << c.frameLength;
}

class Rejoin : public testing::TestWithParam<FrameCase> {};

TEST_P(Rejoin, UnprocessedSegmentsGiveTheFrameBack) {
    const FrameCase& c = GetParam();
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    std::vector<float> frame(static_cast<std::size_t>(c.frameLength));
    for (float& v : frame) {
        v = sample(rng);
    }
    const NoiseEngine engine;
    const SegmentSet segments = engine.segmentFrame(frame, c.segmentLength, c.overlap, c.frameLength);
    const std::vector<float> out = engine.reconstruct(segments, c.segmentLength, c.overlap, c.frameLength);
    ASSERT_EQ(out.size(), frame.size());
    for (std::size_t p = 0; p < frame.size(); ++p) {
        // w·x + (1 - w)·x: the products, 1 - w and the sum each round once, within 4·ε·|x|.
        EXPECT_NEAR(out[p], frame[p], 4.0f * kEpsilon * std::fabs(frame[p])) << "position " << p << ", seed " << kSeed;
    }
}

TEST_P(Rejoin, ConstantSegmentsGiveThatConstantEverywhere) {
    const FrameCase& c = GetParam();
    const NoiseEngine engine;
    const std::vector<float> frame(static_cast<std::size_t>(c.frameLength), 0.375f);
    SegmentSet segments = engine.segmentFrame(frame, c.segmentLength, c.overlap, c.frameLength);
    // The zeros after the frame's end become the constant too, as a processed segment might.
    for (std::int32_t s = 0; s < segments.segmentCount; ++s) {
        for (float& v : segments.segments[s]) {
            v = 0.375f;
        }
    }
    const std::vector<float> out = engine.reconstruct(segments, c.segmentLength, c.overlap, c.frameLength);
    ASSERT_EQ(out.size(), frame.size());
    for (std::size_t p = 0; p < out.size(); ++p) {
        // The weights sum to 1: no position is left at 0 and none doubled.
        EXPECT_NEAR(out[p], 0.375f, 4.0f * kEpsilon * 0.375f) << "position " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Rejoin,
    testing::Values(FrameCase{4800, 1600, 96000},       // defaults: 30 segments, the last cut at the frame end
                    FrameCase{4800, 1600, 1600 + 30 * 3200},  // the last segment ends exactly at the frame end
                    FrameCase{100, 0, 1050},            // laid end to end
                    FrameCase{100, 70, 1013},           // overlap above L/2: every later sample is cross-faded
                    FrameCase{100, 99, 300},            // hop 1
                    FrameCase{100, 1, 777},             // one-sample overlap
                    FrameCase{2, 1, 9},                 // shortest segments
                    FrameCase{100, 30, 64},             // frame shorter than a segment: one segment
                    FrameCase{4800, 1600, 1000},        // frame no longer than the overlap: one segment
                    FrameCase{100, 30, 1}));

TEST(Reconstruct, CrossFadeFallsLinearlyFromTheEarlierToTheLaterSegment) {
    // L = 8, O = 5: the joint covers offsets 3 .. 7 of segment 0 with weights 1, 3/4, 1/2, 1/4, 0.
    const SegmentSet segments = segmentsOf({std::vector<float>(8, 1.0f), std::vector<float>(8, 0.0f)});
    const std::vector<float> out = NoiseEngine{}.reconstruct(segments, 8, 5, 11);
    const std::vector<float> expected = {1, 1, 1, 1, 0.75f, 0.5f, 0.25f, 0, 0, 0, 0};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t p = 0; p < out.size(); ++p) {
        EXPECT_EQ(out[p], expected[p]) << "position " << p;
    }
}

TEST(Reconstruct, OneSampleOverlapTakesTheLaterSegment) {
    // The weight (L - 1 - j)/(O - 1) would be 0/0 at the single shared sample.
    const SegmentSet segments = segmentsOf({{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}});
    const std::vector<float> out = NoiseEngine{}.reconstruct(segments, 4, 1, 10);
    const std::vector<float> expected = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t p = 0; p < out.size(); ++p) {
        EXPECT_EQ(out[p], expected[p]) << "position " << p;
    }
}

TEST(Reconstruct, NoOverlapLaysSegmentsEndToEndAndCutsTheLast) {
    const SegmentSet segments = segmentsOf({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    const std::vector<float> out = NoiseEngine{}.reconstruct(segments, 3, 0, 8);
    const std::vector<float> expected = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(out, expected);
}

TEST(Reconstruct, OneSegmentGivesItsFirstSamplesAndNoneGivesZeros) {
    const NoiseEngine engine;
    const SegmentSet one = segmentsOf({{5, 6, 7, 8, 9}});
    EXPECT_EQ(engine.reconstruct(one, 5, 3, 2), (std::vector<float>{5, 6}));
    EXPECT_EQ(engine.reconstruct(one, 5, 0, 5), (std::vector<float>{5, 6, 7, 8, 9}));

    const SegmentSet none;
    EXPECT_EQ(engine.reconstruct(none, 5, 3, 4), (std::vector<float>(4, 0.0f)));
}

// The output buffer keeps its storage from frame to frame, and only the positions past the last
// segment are zeroed: into a buffer full of NaNs (longer and shorter than the frame), every
// position must come out as a fresh buffer gives it, also where the segments stop before the
// frame's end (fewer of them than the segmentation would cut) and where there are none.
TEST(Reconstruct, ReusedBufferGivesWhatAFreshOneGives) {
    struct Case {
        std::int32_t segmentCount, segmentLength, overlap, frameLength;
    };
    const NoiseEngine engine;
    for (const Case c : {Case{3, 6, 2, 14}, Case{2, 6, 2, 14}, Case{1, 6, 2, 14}, Case{0, 6, 2, 5}, Case{3, 6, 0, 18},
                         Case{3, 6, 1, 10}, Case{1, 6, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << c.segmentCount << " segments, L " << c.segmentLength << ", O " << c.overlap
                                        << ", F " << c.frameLength);
        SegmentSet segments;
        segments.segmentCount = c.segmentCount;
        segments.segmentLength = c.segmentLength;
        segments.segments = RowTable(c.segmentCount, c.segmentLength);
        for (std::int32_t s = 0; s < c.segmentCount; ++s) {
            for (std::int32_t j = 0; j < c.segmentLength; ++j) {
                segments.segments[s][static_cast<std::size_t>(j)] = static_cast<float>(1 + 100 * s + j);
            }
        }
        const std::vector<float> fresh = engine.reconstruct(segments, c.segmentLength, c.overlap, c.frameLength);
        for (const std::size_t held : {std::size_t{0}, static_cast<std::size_t>(c.frameLength) / 2,
                                       static_cast<std::size_t>(c.frameLength) * 2}) {
            std::vector<float> reused(held, std::numeric_limits<float>::quiet_NaN());
            engine.reconstruct(segments, c.segmentLength, c.overlap, c.frameLength, reused);
            EXPECT_EQ(reused, fresh) << "buffer of " << held;
        }
        if (c.segmentCount < 3) {
            // Past the segments, the frame is silent.
            const std::size_t covered =
                c.segmentCount == 0 ? 0
                                    : static_cast<std::size_t>((c.segmentCount - 1) * (c.segmentLength - c.overlap) +
                                                               c.segmentLength);
            for (std::size_t m = covered; m < fresh.size(); ++m) EXPECT_EQ(fresh[m], 0.0f) << m;
        }
    }
}

}  // namespace
}  // namespace hushmark
