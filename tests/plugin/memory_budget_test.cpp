// The run's own thread count within the memory: the estimate of a frame follows the engine's
// layout (its segment count and transform length), and the count is lowered only as far as the
// frames need.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/noise_engine.h"
#include "plugin/memory_budget.h"

namespace {

using hushmark::frameBytes;
using hushmark::threadsWithin;
using hushmark::threadsWithinAvailable;

// The estimate counts, per segment, its samples twice and half a transform of magnitudes and of
// phases, with the engine's own segment count and transform length for the frame.
TEST(MemoryBudgetTest, FrameEstimateFollowsTheEnginesLayout) {
    struct Lengths {
        std::int32_t frame, segment, overlap;
    };
    // Frames kept short where the hop is: the engine really makes these spectra.
    const Lengths cases[] = {{96000, 4800, 1600}, {9600, 4800, 4790}, {4000, 512, 128}, {961, 4800, 960},
                             {24000, 2, 1},       {30000, 65536, 0},  {4096, 1024, 1023}};
    const hushmark::NoiseEngine engine;
    for (const Lengths& c : cases) {
        const std::vector<float> frame(static_cast<std::size_t>(c.frame), 0.25f);
        const hushmark::SegmentSpectra spectra =
            engine.analyseSegments(engine.segmentFrame(frame, c.segment, c.overlap, c.frame), 5.0f);
        const std::uint64_t floats = static_cast<std::uint64_t>(spectra.segmentCount) *
                                         (2u * static_cast<std::uint64_t>(c.segment) + static_cast<std::uint64_t>(spectra.fftSize)) +
                                     2u * static_cast<std::uint64_t>(c.frame);
        EXPECT_EQ(frameBytes(c.frame, c.segment, c.overlap), floats * sizeof(float))
            << c.frame << " / " << c.segment << " / " << c.overlap;
    }
}

TEST(MemoryBudgetTest, ThreadsAreLoweredOnlyAsFarAsTheFramesNeed) {
    constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
    struct Case {
        std::int32_t threads;
        std::uint64_t frame, budget;
        std::int32_t expected;
    };
    const Case cases[] = {
        {15, 4 * kMB, 1024 * kMB, 15},      // the defaults: every core
        {15, 905 * kMB, 11264 * kMB, 11},   // a hop of 10 on 23 GB: 12 frames fit
        {15, 905 * kMB, 1024 * kMB, 1},     // the same in the 32-bit DLL: one thread
        {15, 20480 * kMB, 11264 * kMB, 1},  // not even one frame fits: one thread, and the run says so
        {1, 905 * kMB, 1 * kMB, 1},
        {0, 4 * kMB, 1024 * kMB, 1},
        {256, 1 * kMB, 128 * kMB, 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threadsWithin(c.threads, c.frame, c.budget), c.expected)
            << c.threads << " threads, " << c.frame / kMB << " MB a frame, " << c.budget / kMB << " MB";
    }
}

// Against the memory the process can still be given, any count is lowered (the host's too: the
// output is the same for any), and a run whose one thread would not fit is refused (0).
TEST(MemoryBudgetTest, ARunThatCannotFitIsRefusedAndOneThatCanFitsItsThreads) {
    constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
    struct Case {
        std::int32_t threads;
        std::uint64_t frame, available;
        std::int32_t expected;
    };
    const Case cases[] = {
        {15, 4 * kMB, 200 * kMB, 15},      // the defaults on a small machine: every core
        {64, 4 * kMB, 200 * kMB, 49},      // 50 frames fit: 49 threads and one frame more
        {15, 905 * kMB, 2048 * kMB, 1},    // two frames fit: one thread
        {15, 905 * kMB, 1809 * kMB, 0},    // less than two: refused
        {1, 905 * kMB, 1809 * kMB, 0},
        {15, 20480 * kMB, 11264 * kMB, 0}, // a hop of 1 at the longest segments
        {15, 905 * kMB, 0, 15},            // the system cannot tell: as asked
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threadsWithinAvailable(c.threads, c.frame, c.available), c.expected)
            << c.threads << " threads, " << c.frame / kMB << " MB a frame, " << c.available / kMB << " MB available";
    }
}

}  // namespace
