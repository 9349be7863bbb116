// Frame layout and cross-fade assembly of the offline run, on frames of known content.
#include "plugin/frame_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using hushmark::ChannelAssembly;
using hushmark::crossFadeWeight;
using hushmark::FrameLayout;
using hushmark::kFrameOverlap;
using hushmark::makeFrameLayout;

struct LayoutCase {
    std::int32_t length;
    std::int32_t frameLength;
    std::int32_t frameCount;
    std::int32_t lastFrameSamples;
};

class FrameLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayoutTest, FramesCoverTheChannelWith960SharedSamples) {
    const LayoutCase c = GetParam();
    const FrameLayout layout = makeFrameLayout(c.length, c.frameLength);
    ASSERT_EQ(layout.frameCount, c.frameCount) << "T " << c.length << " F " << c.frameLength;
    EXPECT_EQ(layout.frameSampleCount(c.frameCount - 1), c.lastFrameSamples);
    for (std::int32_t j = 0; j + 1 < layout.frameCount; ++j) {
        EXPECT_EQ(layout.frameSampleCount(j), std::min(c.length, c.frameLength)) << "frame " << j;
        EXPECT_EQ(layout.frameStart(j + 1), layout.frameStart(j) + c.frameLength - kFrameOverlap) << "frame " << j;
    }
    // The last frame ends exactly at the end of the channel.
    EXPECT_EQ(layout.frameStart(c.frameCount - 1) + c.lastFrameSamples, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameLayoutTest,
    ::testing::Values(LayoutCase{3000, 4000, 1, 3000},          // shorter than a frame
                      LayoutCase{4000, 4000, 1, 4000},          // exactly one frame
                      LayoutCase{4001, 4000, 2, 961},           // one sample more: a last frame of 961
                      LayoutCase{960000, 96000, 11, 9600},      // 10 F with the default frame: 11 frames
                      LayoutCase{120000, 12000, 11, 9600},      // 10 F, smaller frames
                      LayoutCase{40000, 4000, 13, 3520},        // 10 F where 10 * 960 > F
                      LayoutCase{4000 + 3040 * 4, 4000, 5, 4000},  // an exact number of frame steps
                      LayoutCase{0, 0, 1, 0}));                 // an empty job

// Frames of constant value 1 followed by frames of value 0 expose the earlier frame's weight.
TEST(ChannelAssemblyTest, CrossFadeWeightFallsFromOneToZeroOverTheSharedSamples) {
    const std::int32_t F = 4000;
    const FrameLayout layout = makeFrameLayout(F + 3040, F);
    ASSERT_EQ(layout.frameCount, 2);
    ChannelAssembly assembly(layout);
    const std::vector<float> ones(F, 1.0f);
    const std::vector<float> zeros(F, 0.0f);
    assembly.fold(0, ones, zeros);
    assembly.fold(1, zeros, {});
    const auto out = assembly.samples();
    const std::int32_t n = F;
    const std::int32_t shared = n - kFrameOverlap;
    EXPECT_EQ(out[shared - 1], 1.0f);
    EXPECT_EQ(out[shared], 1.0f) << "first shared sample";
    EXPECT_EQ(out[n - 1], 0.0f) << "last shared sample";
    EXPECT_EQ(out[n - 480], static_cast<float>(479.0 / 959.0)) << "j = n - 480";
    EXPECT_EQ(crossFadeWeight(n - 480, n), static_cast<float>(479.0 / 959.0));
    for (std::int32_t j = shared; j < n; ++j) {
        // w·1 + (1 − w)·0 is w itself, exactly.
        EXPECT_EQ(out[j], static_cast<float>(static_cast<double>(n - 1 - j) / 959.0)) << "j " << j;
        if (j > shared) {
            EXPECT_LT(out[j], out[j - 1]) << "j " << j;
        }
    }
    for (std::int32_t q = n; q < layout.length; ++q) EXPECT_EQ(out[q], 0.0f) << "q " << q;
}

// Every position is produced once: frame p is marked with value p + 1 and its successor's
// shared samples with a different value, so a position written by the wrong frame, or left out,
// shows up.
TEST(ChannelAssemblyTest, EveryPositionComesFromItsFramesOnly) {
    for (const std::int32_t F : {4000, 1500}) {  // 1500: the two shared zones of a frame overlap
        const FrameLayout layout = makeFrameLayout(20000, F);
        ChannelAssembly assembly(layout);
        std::vector<std::vector<float>> frames;
        for (std::int32_t p = 0; p < layout.frameCount; ++p) {
            frames.emplace_back(static_cast<std::size_t>(layout.frameSampleCount(p)), static_cast<float>(p + 1));
        }
        for (std::int32_t p = 0; p < layout.frameCount; ++p) {
            std::span<const float> next;
            if (p + 1 < layout.frameCount) next = frames[static_cast<std::size_t>(p + 1)];
            assembly.fold(p, frames[static_cast<std::size_t>(p)], next);
        }
        const auto out = assembly.samples();
        for (std::int32_t q = 0; q < layout.length; ++q) {
            // The value at q is a blend of the markers of the frames that hold q, and nothing else.
            std::int32_t lowest = layout.frameCount;
            std::int32_t highest = -1;
            for (std::int32_t p = 0; p < layout.frameCount; ++p) {
                if (layout.frameStart(p) <= q && q < layout.frameStart(p) + layout.frameSampleCount(p)) {
                    lowest = std::min(lowest, p);
                    highest = std::max(highest, p);
                }
            }
            const float value = out[static_cast<std::size_t>(q)];
            EXPECT_GE(value, static_cast<float>(lowest + 1)) << "F " << F << " q " << q;
            EXPECT_LE(value, static_cast<float>(highest + 1)) << "F " << F << " q " << q;
        }
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[static_cast<std::size_t>(layout.length - 1)], static_cast<float>(layout.frameCount));
    }
}

TEST(ChannelAssemblyTest, SingleFrameIsCopiedUnchanged) {
    const FrameLayout layout = makeFrameLayout(3000, 4000);
    ChannelAssembly assembly(layout);
    std::vector<float> frame(3000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.001f * static_cast<float>(i) - 1.0f;
    assembly.fold(0, frame, {});
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), assembly.samples().begin()));
}

}  // namespace

namespace {

// Frames staged in the channel and folded in place give what folding their own buffers gives,
// bit for bit, also where a frame's shared zones overlap (F below 2 × 960).
TEST(ChannelAssemblyTest, StagedFramesFoldInPlaceLikeTheirOwnBuffers) {
    for (const std::int32_t F : {4000, 1500, 961}) {
        const FrameLayout layout = makeFrameLayout(12000, F);
        std::vector<float> input(12000);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * static_cast<float>(i)) + 0.5f;
        auto frame = [&](std::int32_t p) {
            const auto start = input.begin() + layout.frameStart(p);
            return std::vector<float>(start, start + layout.frameSampleCount(p));
        };
        ChannelAssembly separate(layout);
        ChannelAssembly staged(layout);
        for (std::int32_t p = 0; p < layout.frameCount; ++p) staged.stage(p, frame(p));
        for (std::int32_t p = 0; p < layout.frameCount; ++p) {
            EXPECT_EQ(staged.staged(p), frame(p)) << "F " << F << " frame " << p;
        }
        for (std::int32_t p = 0; p < layout.frameCount; ++p) {
            const bool last = p + 1 == layout.frameCount;
            const std::vector<float> next = last ? std::vector<float>() : frame(p + 1);
            separate.fold(p, frame(p), next);
            staged.fold(p, staged.stagedSpan(p), last ? std::span<const float>() : staged.stagedSpan(p + 1));
        }
        for (std::int32_t q = 0; q < layout.length; ++q) {
            ASSERT_EQ(staged.samples()[q], separate.samples()[q]) << "F " << F << " q " << q;
        }
    }
}

}  // namespace
