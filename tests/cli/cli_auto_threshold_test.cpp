// --threshold auto in the host: an analysing pass that writes nothing, the rule on the margins the
// plug-in reports, then the real run; and the rule itself on small margin tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/auto_threshold.h"
#include "cli/offline_session.h"
#include "cli/source_levels.h"
#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;
constexpr float kNone = -std::numeric_limits<float>::infinity();

// ---- The rule on margin tables ----

cli::ChannelMargins channelOf(const std::vector<std::vector<float>>& frames, std::int32_t frameLength = 0) {
    cli::ChannelMargins channel;
    for (const auto& frame : frames) {
        channel.margins.insert(channel.margins.end(), frame.begin(), frame.end());
        channel.frameSegments.push_back(static_cast<std::int32_t>(frame.size()));
        if (frameLength > 0) channel.frameLengths.push_back(frameLength);
    }
    return channel;
}

struct RuleCase {
    const char* name;
    std::vector<std::vector<std::vector<float>>> channels;  // channel, frame, segment
    float expected;
    std::int32_t frameLength = 0;  // 0: frame lengths not given
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AutoThresholdRule : public ::testing::TestWithParam<RuleCase> {};

// The pause cluster alone (no levels given): with the rule's defaults (0.9 quantile, 1 dB below
// it, channels below -12 without a value, default 5); every expected value is formed
// from the frames' best margins by hand.
TEST_P(AutoThresholdRule, ChoosesFromTheFramesBestMargins) {
    const RuleCase& c = GetParam();
    std::vector<cli::ChannelMargins> channels;
    for (const auto& frames : c.channels) channels.push_back(channelOf(frames, c.frameLength));
    EXPECT_EQ(cli::chooseThreshold(channels), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, AutoThresholdRule,
    ::testing::Values(
        // Nothing any threshold would take (digital silence): the default stays.
        RuleCase{"NoCandidateKeepsTheDefault", {{{kNone, kNone}, {kNone}}}, 5.0f},
        RuleCase{"NoChannels", {}, 5.0f},
        // Best margins 1, 2, 3, 4 (the -infinity and lower margins do not count): the 0.9 quantile
        // is 3.7, the threshold 2.7.
        RuleCase{"BelowTheCluster", {{{1.0f, kNone, 0.5f}, {2.0f, -3.0f}, {kNone, 3.0f}, {4.0f}}}, 2.7f},
        // A frame without candidates has no best margin and is left out.
        RuleCase{"FramesWithoutCandidatesLeftOut", {{{1.0f}, {kNone, kNone}, {2.0f}, {3.0f}, {4.0f}}}, 2.7f},
        // A cluster high above (a recording at high SNR) is not capped: 0.9 quantile 10.8, less 1.
        RuleCase{"HighClusterNotCapped", {{{9.0f}, {10.0f}, {11.0f}}}, 9.8f},
        // The channel whose cluster lies lower decides, so that it finds noise too; a channel with
        // no candidate at all does not.
        RuleCase{"TheLowerChannelDecides", {{{9.0f}, {10.0f}}, {{-1.0f}, {-1.0f}}, {{kNone}}}, -2.0f},
        // A channel whose value falls below -12 has none; the other one decides.
        RuleCase{"AChannelFarBelowHasNoValue", {{{-40.0f}, {-30.0f}}, {{1.0f}, {2.0f}}}, 0.9f},
        // The last segment of a frame that runs past the frame's end (2 * 3200 + 4800 > 9600) is left
        // out; the rest lies below -12 (a steady tone's segments): no value, the default stays.
        RuleCase{"ZeroCompletedLastSegmentLeftOut", {{{-17.0f, -17.1f, 1.5f}, {-17.0f, -16.9f, 1.5f}}}, 5.0f, 9600},
        // The same margins in frames long enough for their last segment: it counts.
        RuleCase{"WholeLastSegmentCounts", {{{-17.0f, -17.1f, 1.5f}, {-17.0f, -16.9f, 1.5f}}}, 0.5f, 11200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoThresholdRuleOrder, SegmentOrderWithinAFrameDoesNotMatter) {
    const std::vector<cli::ChannelMargins> a = {channelOf({{1.0f, 2.0f}, {3.0f, -1.0f}, {0.0f, 4.0f}})};
    const std::vector<cli::ChannelMargins> b = {channelOf({{2.0f, 1.0f}, {-1.0f, 3.0f}, {4.0f, 0.0f}})};
    EXPECT_EQ(cli::channelValues(a), cli::channelValues(b));
}

// ---- The rule with levels ----

// A segment of the fixtures below: its margin and its mean power.
struct Seg {
    float margin;
    double power;
};

// Frames of segments of 100 samples without overlap, frames one after the other; at 100 samples a
// second, so that a frame of n segments lasts n seconds and the floor's reach (4 s) is 400 samples.
cli::ChannelMargins levelled(const std::vector<std::vector<Seg>>& frames) {
    cli::ChannelMargins channel;
    channel.segmentLength = 100;
    channel.hop = 100;
    channel.sampleRate = 100.0;
    std::int64_t at = 0;
    for (const auto& frame : frames) {
        channel.frameStarts.push_back(at);
        channel.frameLengths.push_back(static_cast<std::int32_t>(100 * frame.size()));
        channel.frameSegments.push_back(static_cast<std::int32_t>(frame.size()));
        for (const Seg& s : frame) {
            channel.margins.push_back(s.margin);
            channel.segmentPowers.push_back(s.power);
        }
        at += static_cast<std::int64_t>(100 * frame.size());
    }
    return channel;
}

// Ten frames of ten segments: in each, nine of speech at power 1 with margins below the pause's
// (-5), and one pause at `pause` with margin 3 + j / 10 for frame j. Best margins 3.0 .. 3.9: the
// 0.9 quantile is 3.81, the pause cluster's value 2.81, which takes the pauses of frames 0 to 9
// but none of the speech.
std::vector<std::vector<Seg>> speechWithPauses(double pause) {
    std::vector<std::vector<Seg>> frames(10);
    for (std::size_t j = 0; j < frames.size(); ++j) {
        for (int k = 0; k < 9; ++k) frames[j].push_back({-5.0f, 1.0});
        frames[j].push_back({3.0f + static_cast<float>(j) / 10.0f, pause});
    }
    return frames;
}

// Best margins 3.0 .. 3.9: the 0.9 quantile lies at position 8.1, 0.1 of the way from 3.8 to 3.9.
const float kCluster = static_cast<float>(3.8f + 0.1 * (3.9f - 3.8f) - 1.0);

TEST(AutoThresholdLevels, FloorsAndContrast) {
    // Speech at 1, pauses at 1e-3: a frame's floor is the 0.07 quantile of the powers within 4 s
    // (400 samples) of its segments' centres. A middle frame (5: centres 5050 .. 5950) reaches four
    // segments on each side: 18 segments, two of them pauses (centres 4950 and 5950). Sorted, the
    // 0.07 quantile lies at position 1.19: just above the second pause, at 1e-3 + 0.19 (1 - 1e-3).
    const cli::ChannelMargins channel = levelled(speechWithPauses(1e-3));
    const std::vector<double> floors = cli::frameFloors(channel);
    ASSERT_EQ(floors.size(), 10u);
    EXPECT_NEAR(floors[5], 1e-3 + 0.19 * (1.0 - 1e-3), 1e-12);
    // Frame 0 reaches 14 segments with one pause among them: the quantile (position 0.91) lies
    // near the speech, at 1e-3 + 0.91 (1 - 1e-3). The rule counts on pauses taking more than about
    // a fourteenth of the time near each frame.
    EXPECT_NEAR(floors[0], 1e-3 + 0.91 * (1.0 - 1e-3), 1e-12);
    // With pauses every second segment the floor is the pauses' level, and the contrast the
    // speech's level above it, 30 dB.
    std::vector<std::vector<Seg>> often = speechWithPauses(1e-3);
    for (auto& frame : often) {
        for (std::size_t k = 0; k < frame.size(); k += 2) frame[k].power = 1e-3;
    }
    const cli::ChannelMargins dense = levelled(often);
    for (const double f : cli::frameFloors(dense)) EXPECT_DOUBLE_EQ(f, 1e-3);
    EXPECT_NEAR(cli::levelContrast(dense), 30.0, 1e-9);
    // Digital silence has no level: a frame near nothing else has no floor, and a channel with
    // nothing else no contrast.
    const cli::ChannelMargins silent = levelled({{{kNone, 0.0}, {kNone, 0.0}}});
    EXPECT_TRUE(std::isnan(cli::frameFloors(silent)[0]));
    EXPECT_TRUE(std::isnan(cli::levelContrast(silent)));
}

TEST(AutoThresholdLevels, FloorsFollowADriftingLevel) {
    // Thirty frames of two seconds, each a pause (margin 1) and a passage 20 dB louder (margin
    // -1), the level rising 1 dB a frame (29 dB over the file). A frame's floor comes from the
    // two frames on either side: it stays within 2 dB of the frame's own pause, where a floor
    // from the whole file would lie up to 29 dB below it.
    std::vector<std::vector<Seg>> frames;
    for (int j = 0; j < 30; ++j) {
        const double level = std::pow(10.0, j / 10.0);
        frames.push_back({{1.0f, level}, {-1.0f, 100.0 * level}});
    }
    const std::vector<double> floors = cli::frameFloors(levelled(frames));
    for (int j = 0; j < 30; ++j) {
        const double below = 10.0 * std::log10(std::pow(10.0, j / 10.0) / floors[static_cast<std::size_t>(j)]);
        EXPECT_LE(std::abs(below), 2.0) << "frame " << j;
    }
}

// Frames that overlap by most of their length (short frames: a hop of a few dozen samples), so
// that every position is counted in many frames, with digital silence in places: each frame's
// floor must be the floor quantile of the positive powers whose segment centres lie within reach
// of the frame's, exactly as sorting them would give it.
TEST(AutoThresholdLevels, FloorsOfOverlappingFramesAreTheQuantileOfTheirNeighbours) {
    cli::ChannelMargins channel;
    channel.segmentLength = 40;
    channel.hop = 30;
    channel.sampleRate = 100.0;  // the reach of 4 s: 400 samples
    const std::int32_t frameLength = 130;  // four segments, the last one cut at the frame's end
    const std::int64_t frameHop = 17;
    std::uint32_t state = 12345;
    const auto powerAt = [&state](std::int64_t start) {
        state = state * 1664525u + 1013904223u;
        const bool silent = start % 7 == 3 || (start > 2000 && start < 2300);
        return silent ? 0.0 : 1e-4 + static_cast<double>(state >> 8) / 16777216.0;
    };
    for (std::int64_t at = 0; at < 4000; at += frameHop) {
        channel.frameStarts.push_back(at);
        channel.frameLengths.push_back(frameLength);
        channel.frameSegments.push_back(4);
        for (int k = 0; k < 4; ++k) {
            channel.margins.push_back(0.0f);
            channel.segmentPowers.push_back(powerAt(at + k * channel.hop));
        }
    }
    const cli::AutoThresholdRule rule;
    const std::vector<double> floors = cli::frameFloors(channel, rule);
    ASSERT_EQ(floors.size(), channel.frameSegments.size());
    const auto centre = [&channel](std::size_t j, int k) {
        const cli::SegmentSpan s = cli::segmentSpan(channel, j, k);
        return 0.5 * static_cast<double>(s.start + s.end);
    };
    const double reach = rule.floorSeconds * channel.sampleRate;
    for (std::size_t j = 0; j < floors.size(); ++j) {
        std::vector<double> near;
        for (std::size_t i = 0; i < channel.frameSegments.size(); ++i) {
            for (int k = 0; k < 4; ++k) {
                const double c = centre(i, k);
                if (c >= centre(j, 0) - reach && c <= centre(j, 3) + reach && channel.segmentPowers[4 * i + k] > 0.0) {
                    near.push_back(channel.segmentPowers[4 * i + static_cast<std::size_t>(k)]);
                }
            }
        }
        std::sort(near.begin(), near.end());
        ASSERT_FALSE(near.empty());
        const double position = rule.floorQuantile * static_cast<double>(near.size() - 1);
        const auto below = static_cast<std::size_t>(position);
        const std::size_t above = std::min(below + 1, near.size() - 1);
        EXPECT_EQ(floors[j], near[below] + (position - static_cast<double>(below)) * (near[above] - near[below]))
            << "frame " << j;
    }
}

struct LevelCase {
    const char* name;
    std::vector<std::vector<std::vector<Seg>>> channels;
    float expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class AutoThresholdLevelRule : public ::testing::TestWithParam<LevelCase> {};

TEST_P(AutoThresholdLevelRule, TakesOnlyWhatLiesNearTheFloor) {
    const LevelCase& c = GetParam();
    std::vector<cli::ChannelMargins> channels;
    for (const auto& frames : c.channels) channels.push_back(levelled(frames));
    EXPECT_EQ(cli::chooseThreshold(channels), c.expected);
}

// Fixtures built from speechWithPauses, with pauses every second segment (a floor at the pauses'
// level, as in FloorsAndContrast) and a second pause in each frame whose margin lies just below the
// frame's best (so that each frame takes two segments wherever it takes its best).
std::vector<std::vector<Seg>> withFloor(double pause, double speech = 1.0) {
    std::vector<std::vector<Seg>> frames = speechWithPauses(pause);
    for (std::size_t j = 0; j < frames.size(); ++j) {
        for (std::size_t k = 0; k + 1 < frames[j].size(); ++k) frames[j][k].power = k % 2 == 0 ? pause : speech;
        frames[j][0].margin = frames[j][9].margin - 0.01f;
    }
    return frames;
}

// The speech segment 1 of `frame` given margin `margin` and a power `decibels` above the pauses'.
std::vector<std::vector<Seg>> withLoud(std::vector<std::vector<Seg>> frames, std::size_t frame, float margin,
                                       double decibels, double pause) {
    frames[frame][1] = {margin, pause * std::pow(10.0, decibels / 10.0)};
    return frames;
}

float above(float m) { return std::nextafter(m, INFINITY); }

INSTANTIATE_TEST_SUITE_P(
    All, AutoThresholdLevelRule,
    ::testing::Values(
        // 30 dB of contrast, nothing loud at or above the cluster's value: it stands.
        LevelCase{"CleanPausesKeepTheCluster", {withFloor(1e-3)}, kCluster},
        // At 10 dB of contrast a segment of speech 10 dB above the floor at margin 2.85 (above the
        // cluster's value, below every frame's best): below 20 dB the cluster stands and takes it.
        LevelCase{"LowContrastTakesTheCluster", {withLoud(withFloor(0.1), 4, 2.85f, 10.0, 0.1)}, kCluster},
        // At 30 dB the same segment, 20 dB above the floor, lifts the threshold just above it.
        LevelCase{"LoudSegmentLiftsIt", {withLoud(withFloor(1e-3), 4, 2.85f, 20.0, 1e-3)}, above(2.85f)},
        // 5.9 dB above the floor is near it; 6.1 dB is not.
        LevelCase{"NearTheFloorIsTaken", {withLoud(withFloor(1e-3), 4, 2.85f, 5.9, 1e-3)}, kCluster},
        LevelCase{"JustBeyondItIsNot", {withLoud(withFloor(1e-3), 4, 2.85f, 6.1, 1e-3)}, above(2.85f)},
        // Loud speech above every pause: nothing near the floor can be taken without it, and
        // taken with the pauses it makes too loud a profile (25 dB above the floor: see
        // ALoudSegmentAboveThePausesNeedNotLeaveTheChannelUnchanged). The threshold ends above
        // every margin (the channel comes out unchanged).
        LevelCase{"SpeechAboveEveryPauseLeavesItUnchanged", {withLoud(withFloor(1e-3), 9, 4.5f, 25.0, 1e-3)},
                  above(4.5f)},
        // A channel at 10 dB with loud speech at 2.85 and one at 30 dB with loud speech at 3.05:
        // the careful one lifts the file's threshold.
        LevelCase{"TheCarefulChannelLiftsTheFile",
                  {withLoud(withFloor(0.1), 4, 2.85f, 10.0, 0.1), withLoud(withFloor(1e-3), 4, 3.05f, 20.0, 1e-3)},
                  above(3.05f)},
        // A steady tone: every segment alike, no contrast, no value; the default stays.
        LevelCase{"NoContrastNoValue", {withFloor(1.0)}, 5.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Short passages of 10 samples (a tenth of a fixture's segment) under each segment of the channel:
// a segment of power `gapsIn` or more holds two passages `gapDepth` below `gap` (a gap between
// syllables, shorter than a segment) and eight that make up its power; the others are even.
cli::ChannelMargins withPassages(cli::ChannelMargins channel, double gapsIn, double gap) {
    channel.passageLength = 10;
    for (const double power : channel.segmentPowers) {
        for (int i = 0; i < 10; ++i) {
            const bool holdsGap = power <= gapsIn && i < 2;
            channel.passagePowers.push_back(holdsGap ? gap : (power <= gapsIn ? (10.0 * power - 2.0 * gap) / 8.0 : power));
        }
    }
    return channel;
}

TEST(AutoThresholdLevels, PausesShorterThanASegment) {
    // Fast speech at 30 dB: no segment is a pause, the quietest hold the ends of syllables (power
    // 0.1, every second one) and the gaps between them, at 1e-3, last a fifth of such a segment.
    // From the segments alone the floor is 0.1, the contrast 10 dB, and the cluster takes the
    // syllables' ends as noise.
    const cli::ChannelMargins segments = levelled(withFloor(0.1));
    EXPECT_NEAR(cli::levelContrast(segments), 10.0, 1e-9);
    EXPECT_EQ(cli::chooseThreshold({segments}), kCluster);
    // The short passages show the gaps: 20 dB below the segments' floor, far beyond the spread of
    // a steady noise's passages. The floors are the gaps', the contrast 30 dB, and no segment lies
    // near the floor: the channel comes out as it went in.
    const cli::ChannelMargins fast = withPassages(segments, 0.1, 1e-3);
    for (const double f : cli::frameFloors(fast)) EXPECT_NEAR(f, 1e-3, 1e-15);
    EXPECT_NEAR(cli::levelContrast(fast), 30.0, 1e-9);
    EXPECT_EQ(cli::chooseThreshold({fast}), above(3.9f));
    // A steady noise's passages spread by a few dB about its level: passages 5 dB below the
    // quietest segments leave the floors the segments' (and the choice as it was).
    const double spread = 0.1 * std::pow(10.0, -5.0 / 10.0);
    const cli::ChannelMargins steady = withPassages(segments, 0.1, spread);
    EXPECT_EQ(cli::frameFloors(steady), cli::frameFloors(segments));
    EXPECT_EQ(cli::chooseThreshold({steady}), kCluster);
    // 7 dB below, beyond that spread, they are the floors.
    const double beyond = 0.1 * std::pow(10.0, -7.0 / 10.0);
    for (const double f : cli::frameFloors(withPassages(segments, 0.1, beyond))) EXPECT_NEAR(f, beyond, 1e-15);
    // Passages of digital silence (a gated recording's edits) have no level, as segments do.
    const cli::ChannelMargins gated = withPassages(segments, 0.1, 0.0);
    EXPECT_EQ(cli::frameFloors(gated), cli::frameFloors(segments));
}

TEST(AutoThresholdLevels, FirstProfileFromTwoSegmentsAtLeast) {
    // At 30 dB, frame 0 left with its best pause alone (3.0): the first profile would come from
    // one segment, so the threshold rises just above 3.0, where frame 1 takes its two (3.1, 3.09).
    std::vector<std::vector<Seg>> frames = withFloor(1e-3);
    frames[0][0].margin = -5.0f;
    EXPECT_EQ(cli::chooseThreshold({levelled(frames)}), above(3.0f));
    // Frame 1 left with one as well: above 3.1, frame 2 takes two.
    frames[1][0].margin = -5.0f;
    EXPECT_EQ(cli::chooseThreshold({levelled(frames)}), above(3.1f));
    // At 10 dB the first profile may come from one segment.
    std::vector<std::vector<Seg>> low = withFloor(0.1);
    low[0][0].margin = -5.0f;
    EXPECT_EQ(cli::chooseThreshold({levelled(low)}), kCluster);
}

TEST(AutoThresholdLevels, FirstProfileNeverFromOneSegmentAtHighContrast) {
    // At 30 dB every frame left with its best pause alone: rising frame by frame ends above every
    // margin, and no threshold near the cluster makes the first profile from two segments: the
    // channel comes out unchanged rather than be cleaned with one segment's spectrum.
    std::vector<std::vector<Seg>> single = withFloor(1e-3);
    for (auto& frame : single) frame[0].margin = -5.0f;
    EXPECT_EQ(cli::chooseThreshold({levelled(single)}), above(3.9f));
    // One threshold serves the file: the other channel, whose pauses come in pairs, is left
    // unchanged with it.
    EXPECT_EQ(cli::chooseThreshold({levelled(single), levelled(withFloor(1e-3))}), above(3.9f));
}

// Step 5's model of the profile: frames 0 to 8 take their two pauses (amplitude 1 against the
// floor), frame 9 its two and a segment `decibels` above the floor at margin 4.5 (above every
// pause). The profile starts at 1 and ends at 0.8 + 0.2 (2 + a) / 3, a the loud segment's amplitude.
double endOfProfile(double decibels) { return 0.8 + 0.2 * (2.0 + std::pow(10.0, decibels / 20.0)) / 3.0; }

TEST(AutoThresholdLevels, ProfileModelFollowsTheEnginesBlend) {
    const cli::ChannelMargins channel = levelled(withLoud(withFloor(1e-3), 9, 4.5f, 10.0, 1e-3));
    const cli::ProfileModel model = cli::modelProfile(channel, 2.99f);
    EXPECT_NEAR(model.worst, endOfProfile(10.0), 8 * std::numeric_limits<double>::epsilon());
    EXPECT_EQ(model.firstTaken, 2u);
    EXPECT_EQ(model.taken, 21u);
    // Above frame 0's pauses the profile starts at frame 1.
    EXPECT_EQ(cli::modelProfile(channel, above(3.0f)).taken, 18u + 1u);
    // Nothing taken, or no levels: no profile.
    EXPECT_EQ(cli::modelProfile(channel, above(4.5f)).worst, 0.0);
    EXPECT_EQ(cli::modelProfile(channelOf({{1.0f, 2.0f}}), 0.0f).taken, 0u);
}

TEST(AutoThresholdLevels, ALoudSegmentAboveThePausesNeedNotLeaveTheChannelUnchanged) {
    // Step 4 lifts the threshold above the loud segment (4.5, more than 6 dB above the floor),
    // which leaves nothing to take. The nearest margin to the cluster's value (2.81) is frame 0's
    // second pause, 2.99: the profile it makes ends endOfProfile(d) above the floor, within
    // 5 dB (1.7783) for d up to about 22.06 dB.
    const auto file = [](double decibels) { return levelled(withLoud(withFloor(1e-3), 9, 4.5f, decibels, 1e-3)); };
    ASSERT_LT(endOfProfile(21.9), std::pow(10.0, 5.0 / 20.0));
    ASSERT_GT(endOfProfile(22.2), std::pow(10.0, 5.0 / 20.0));
    EXPECT_EQ(cli::chooseThreshold({file(10.0)}), 3.0f - 0.01f);
    EXPECT_EQ(cli::chooseThreshold({file(21.9)}), 3.0f - 0.01f);
    // Louder, every threshold that takes a pause makes too loud a profile: unchanged.
    EXPECT_EQ(cli::chooseThreshold({file(22.2)}), above(4.5f));
    EXPECT_EQ(cli::chooseThreshold({file(25.0)}), above(4.5f));
    // What is taken must cover enough of the channel: 21 segments of a second here.
    cli::AutoThresholdRule rule;
    rule.fallbackSeconds = 21.0;
    EXPECT_EQ(cli::chooseThreshold({file(10.0)}, rule), 3.0f - 0.01f);
    rule.fallbackSeconds = 22.0;
    EXPECT_EQ(cli::chooseThreshold({file(10.0)}, rule), above(4.5f));
    // Below the start too: with one pause a frame, only frame 0's second pause, at 1.0 (1.87 dB
    // below the cluster's value, 2.87 with the loud segment's margin among the best), makes the
    // first profile from two segments. It is taken from 3 dB below the start, not from 1.5.
    std::vector<std::vector<Seg>> frames = withLoud(withFloor(1e-3), 9, 4.5f, 10.0, 1e-3);
    for (auto& frame : frames) frame[0].margin = -5.0f;
    frames[0][0].margin = 1.0f;
    rule = {};
    EXPECT_EQ(cli::chooseThreshold({levelled(frames)}, rule), 1.0f);
    rule.fallbackBelow = 1.5;
    EXPECT_EQ(cli::chooseThreshold({levelled(frames)}, rule), above(4.5f));
}

// Pauses of digital silence (step 6). Each frame: eight segments of speech (power 1, margin -5), a
// quiet syllable (1e-2) with margin 6 + j / 10 that the pause cluster would take, and one segment of
// digital silence (power 0, no candidate) where `silent` says so; a frame without it has speech there.
std::vector<std::vector<Seg>> syllablesBetweenSilences(const std::vector<bool>& silent) {
    std::vector<std::vector<Seg>> frames(silent.size());
    for (std::size_t j = 0; j < frames.size(); ++j) {
        for (int k = 0; k < 8; ++k) frames[j].push_back({-5.0f, 1.0});
        frames[j].push_back({6.0f + static_cast<float>(j) / 10.0f, 1e-2});
        frames[j].push_back(silent[j] ? Seg{kNone, 0.0} : Seg{-5.0f, 1.0});
    }
    return frames;
}

// A frame of digital silence only.
std::vector<Seg> silentFrame() { return std::vector<Seg>(10, Seg{kNone, 0.0}); }

TEST(AutoThresholdSilentPauses, PausesOfDigitalSilenceLeaveTheChannelAsItWas) {
    // Ten frames with a pause of silence in each (the last one's ends the channel, so nine hold
    // one between its sounds): no value, the threshold above every margin (6.9).
    const std::vector<bool> every(10, true);
    const cli::ChannelMargins paused = levelled(syllablesBetweenSilences(every));
    EXPECT_TRUE(cli::silentBetweenSounds(paused));
    EXPECT_TRUE(std::isnan(cli::channelValues({paused})[0]));
    EXPECT_EQ(cli::chooseThreshold({paused}), above(6.9f));
    // Six frames of ten with one: most frames.
    const cli::ChannelMargins most = levelled(syllablesBetweenSilences({1, 1, 1, 0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(cli::chooseThreshold({most}), above(6.9f));
    // Five of ten, but silence takes 5 of the 100 segments between the sounds, less than the floor's
    // quantile (7 %): the syllables are taken, as without the silence.
    std::vector<bool> half(10, false);
    for (std::size_t j = 0; j < 10; j += 2) half[j] = true;
    const cli::ChannelMargins fewer = levelled(syllablesBetweenSilences(half));
    EXPECT_FALSE(cli::silentBetweenSounds(fewer));
    EXPECT_LT(cli::chooseThreshold({fewer}), 6.0f);
    // Two frames only, each with four segments of silence: 8 of the 100 between the sounds,
    // more than 7 %: the floor there is silence.
    std::vector<std::vector<Seg>> long_gaps = syllablesBetweenSilences(std::vector<bool>(10, false));
    for (const std::size_t j : {3u, 6u}) {
        for (std::size_t k = 1; k < 5; ++k) long_gaps[j][k] = {kNone, 0.0};
    }
    EXPECT_TRUE(cli::silentBetweenSounds(levelled(long_gaps)));
    EXPECT_EQ(cli::chooseThreshold({levelled(long_gaps)}), above(6.9f));
}

TEST(AutoThresholdSilentPauses, SilenceBeforeAndAfterTheSoundsDoesNotCount) {
    // The clean pauses of withFloor with two frames of silence before them and one after (an
    // export's lead-in and tail), and a single gap of silence within: the value is the cluster's.
    std::vector<std::vector<Seg>> frames = withFloor(1e-3);
    frames[5][3] = {kNone, 0.0};
    frames.insert(frames.begin(), {silentFrame(), silentFrame()});
    frames.push_back(silentFrame());
    const cli::ChannelMargins channel = levelled(frames);
    EXPECT_FALSE(cli::silentBetweenSounds(channel));
    EXPECT_EQ(cli::chooseThreshold({channel}), kCluster);
    // Silence throughout is a channel with nothing in it, not one whose pauses are silent.
    EXPECT_FALSE(cli::silentBetweenSounds(levelled({silentFrame(), silentFrame()})));
}

TEST(AutoThresholdSilentPauses, OneThresholdServesTheFile) {
    // Beside a channel of clean pauses (cluster 2.81), the channel whose pauses are silence lifts
    // the file's threshold above its margins: one threshold serves both, as at high contrast.
    const cli::ChannelMargins paused = levelled(syllablesBetweenSilences(std::vector<bool>(10, true)));
    EXPECT_EQ(cli::chooseThreshold({levelled(withFloor(1e-3)), paused}), above(6.9f));
    // With no value anywhere (a steady tone beside it) the default stands where that is enough
    // (every silent-paused margin below 5 dB), and rises above the margins where it is not.
    std::vector<std::vector<Seg>> low = syllablesBetweenSilences(std::vector<bool>(10, true));
    for (auto& frame : low) frame[8].margin -= 3.0f;
    EXPECT_EQ(cli::chooseThreshold({levelled(withFloor(1.0)), levelled(low)}), 5.0f);
    EXPECT_EQ(cli::chooseThreshold({levelled(withFloor(1.0)), paused}), above(6.9f));
}

// A record that does not add up (more segments in the frames than margins) gives no value.
TEST(AutoThresholdLevels, SegmentsThatDoNotAddUpGiveNoValue) {
    cli::ChannelMargins channel = levelled(withFloor(1e-3));
    channel.frameSegments[0] += 1;
    EXPECT_TRUE(std::isnan(cli::channelValues({channel})[0]));
    EXPECT_EQ(cli::chooseThreshold({channel}), 5.0f);
}

// ---- The levels the host gathers while the effect reads ----

TEST(SourceLevels, BlocksFitTheSegments) {
    // Defaults: frames 96000 apart by 95040, segments 4800 long, 3200 apart: 320 divides them all.
    EXPECT_EQ(cli::SourceLevels::blockFor(cli::EffectParameters{}), 320);
    cli::EffectParameters odd;
    odd.segmentLength = 4801.0f;  // hop 3201: nothing larger than 1 divides both; 32 at least
    EXPECT_EQ(cli::SourceLevels::blockFor(odd), 32);
}

TEST(SourceLevels, EachPositionCountedOnceHoweverItIsRead) {
    constexpr int kChannels = 2;
    constexpr sf_count_t kFrames = 10000;
    std::vector<std::vector<float>> audio(kChannels, std::vector<float>(static_cast<std::size_t>(kFrames)));
    TestRandom random(11);
    for (auto& channel : audio) {
        for (float& x : channel) x = static_cast<float>(0.1 * random.gaussian());
    }
    cli::SourceLevels levels(kChannels, kFrames, 320);
    // Blocks of 1000 that step back 100 after each, as frames do, then a stretch read again from
    // the start, and a read that would leave a gap (ignored).
    const auto read = [&](sf_count_t at, sf_count_t n) {
        const float* channels[kChannels] = {audio[0].data() + at, audio[1].data() + at};
        levels.add(at, n, channels);
    };
    read(5000, 1000);
    for (sf_count_t at = 0;;) {
        const sf_count_t n = std::min<sf_count_t>(1000, kFrames - at);
        read(at, n);
        if (at + n == kFrames) break;
        EXPECT_FALSE(levels.complete());
        at += n - 100;
    }
    read(0, 1000);
    EXPECT_TRUE(levels.complete());
    // Spans of whole blocks: each block's sum is rounded to a float once, so the mean power is the
    // direct one within 2^-24 of it (the double sums add far less).
    for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 320}, {320, 5120}, {9600, 10000}, {0, 10000}}) {
        for (int ch = 0; ch < kChannels; ++ch) {
            double sum = 0.0;
            for (std::int64_t i = from; i < to; ++i) {
                const double x = audio[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)];
                sum += x * x;
            }
            const double direct = sum / static_cast<double>(to - from);
            EXPECT_NEAR(levels.meanPower(ch, from, to), direct, direct * std::ldexp(1.0, -24)) << from << " " << ch;
        }
    }
}

TEST(SourceLevels, OnlyWholeBlocksMakeALevel) {
    // 700 positions in blocks of 320: the last block ends at the file's end, 60 positions in.
    std::vector<float> audio(700);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = i < 640 ? 1.0f : 2.0f;
    cli::SourceLevels levels(1, 700, 320);
    const float* channels[1] = {audio.data()};
    levels.add(0, 700, channels);
    EXPECT_EQ(levels.meanPower(0, 0, 640), 1.0);
    EXPECT_EQ(levels.meanPower(0, 640, 700), 4.0);
    EXPECT_EQ(levels.meanPower(0, 320, 700), (320.0 + 4.0 * 60.0) / 380.0);
    // A span that cuts a block has no level from them (the program then reads the file).
    for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{160, 480}, {0, 639}, {0, 800}, {-320, 320}}) {
        EXPECT_FALSE(levels.fits(from, to)) << from << " " << to;
        EXPECT_TRUE(std::isnan(levels.meanPower(0, from, to))) << from << " " << to;
    }
}

// ---- The host's analysing pass, against the stand-in plug-in ----

std::string thresholdInSummary(const std::string& text) {
    const auto at = text.find(", threshold ");
    if (at == std::string::npos) return "";
    const auto end = text.find(" dB (auto)", at);
    if (end == std::string::npos) return "";
    return text.substr(at + 12, end - at - 12);
}

// The stand-in's margins are k - 2 + j / 4 for segment k (0 to 3, 2048 samples each) of frame j
// (8192 samples), so the frames' best margins of an 8-frame file are 1, 1.25, ..., 2.75, and the
// pause cluster's value is 2.575 - 1 = 1.575: it takes the last segment of most frames. The audio
// puts quiet noise in those segments and a tone over the same noise in the others:
//   - a soft tone (7 dB of contrast): the value stands;
//   - a loud one (26 dB): the tone's segments with margins at or above 1.575 (segment 2 of frame 7,
//     1.75) lift the threshold just above them; every frame would then make the first profile from
//     one segment, and rising for that ends above every margin (2.75). No lower threshold makes a
//     first profile of two quiet segments, nor do the quiet segments cover a second (0.34 s): the
//     threshold stays above every margin and nothing is taken;
//   - the whole file one level of noise: no contrast, the default.
// The expected value is also formed by the rule from the stand-in's margins and the audio's own
// segment levels, which the host must have gathered from the reads it served. Either way the
// analysing pass writes nothing and the real run delivers input * 0.5.
enum class Audio { flat, softTone, loudTone };

std::vector<float> quietInLastSegments(Audio audio) {
    std::vector<float> samples(8 * 8192 * 2);
    TestRandom random(3);
    const double amplitude = audio == Audio::loudTone ? 0.3 : 0.03;
    for (std::size_t i = 0; i < 8 * 8192; ++i) {
        const bool quiet = audio == Audio::flat || i % 8192 >= 6144;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const double tone = quiet ? 0.0 : amplitude * std::sin(2.0 * 3.14159265358979323846 * 220.0 * i / kRate);
            samples[2 * i + ch] = static_cast<float>(tone + 0.01 * random.gaussian());
        }
    }
    return samples;
}

// The rule's input as the host should form it from the stand-in's record and the audio.
cli::ChannelMargins standInChannel(const std::vector<float>& interleaved, std::size_t ch, bool silent) {
    cli::ChannelMargins m;
    m.segmentLength = 2048;
    m.hop = 2048;
    m.sampleRate = kRate;
    for (int j = 0; j < 8; ++j) {
        m.frameStarts.push_back(8192 * j);
        m.frameLengths.push_back(8192);
        m.frameSegments.push_back(4);
        for (int k = 0; k < 4; ++k) {
            m.margins.push_back(silent ? kNone : static_cast<float>(k - 2) + static_cast<float>(j) / 4.0f);
            double sum = 0.0;
            for (int i = 0; i < 2048; ++i) {
                const double x = interleaved[2 * static_cast<std::size_t>(8192 * j + 2048 * k + i) + ch];
                sum += x * x;
            }
            m.segmentPowers.push_back(sum / 2048.0);
        }
    }
    return m;
}

std::string printed(float threshold) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(threshold));
    return text;
}

TEST(AutoThresholdHost, AnalysesThenRunsAtTheChosenThreshold) {
    const std::vector<std::pair<Audio, std::string>> audios = {
        {Audio::flat, "5"}, {Audio::softTone, printed(1.575f)}, {Audio::loudTone, printed(std::nextafter(2.75f, 3.0f))}};
    for (const auto& [audio, value] : audios) {
        for (const bool silentRight : {false, true}) {
            ScratchFolder dir;
            const std::string input = dir / "in.wav";
            const std::string output = dir / "out.wav";
            const std::vector<float> samples = quietInLastSegments(audio);
            writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, samples);
            std::map<std::string, std::string> env = {{"HUSHMARK_FAKE_MODE", "analyse"}};
            if (silentRight) env["HUSHMARK_FAKE_SILENT_RIGHT"] = "1";
            const RunResult run =
                hushmark({"denoise", input, "-o", output, "--threshold", "auto", "--plugin", HUSHMARK_FAKE_PLUGIN}, env);
            const std::string what = "audio " + std::to_string(static_cast<int>(audio)) + ", silent right " +
                                     std::to_string(silentRight) + ": " + run.err;
            // Exit status 3: the stand-in takes nothing at the value, or in a channel without margins.
            ASSERT_EQ(run.status, audio == Audio::softTone && !silentRight ? 0 : 3) << what;
            const float rule = cli::chooseThreshold({standInChannel(samples, 0, false), standInChannel(samples, 1, silentRight)});
            EXPECT_EQ(printed(rule), value) << what;
            // The summary shows the value to two decimals.
            const std::string shown = thresholdInSummary(run.err);
            ASSERT_FALSE(shown.empty()) << what;
            EXPECT_NEAR(std::stod(shown), rule, 0.005) << what;
            const Sound in = readSound(input);
            const Sound out = readSound(output);
            ASSERT_EQ(out.samples.size(), in.samples.size());
            for (std::size_t i = 0; i < in.samples.size(); ++i) ASSERT_EQ(out.samples[i], 0.5f * in.samples[i]) << i;
        }
    }
}

struct AutoFaultCase {
    const char* mode;
    std::string message;
};

void PrintTo(const AutoFaultCase& c, std::ostream* os) { *os << c.mode; }

class AutoThresholdFaults : public ::testing::TestWithParam<AutoFaultCase> {};

// A plug-in that cannot analyse, one whose record does not hold together, one that leaves part of
// the file unread in its analysis, and one that writes while it was to analyse only: the file fails with a reason, and nothing is written.
TEST_P(AutoThresholdFaults, FailTheFileAndChangeNothing) {
    const AutoFaultCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(20000, 2, kRate));
    const auto before = snapshot(dir.path());
    const RunResult run = hushmark(
        {"denoise", input, "-o", dir / "out.wav", "--threshold", "auto", "--plugin", HUSHMARK_FAKE_PLUGIN},
        {{"HUSHMARK_FAKE_MODE", c.mode}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

INSTANTIATE_TEST_SUITE_P(All, AutoThresholdFaults,
                         ::testing::Values(AutoFaultCase{"half", "cannot analyse a file without cleaning it"},
                                           AutoFaultCase{"bad-analysis", "cannot choose a threshold"},
                                           AutoFaultCase{"analyse-skips", "did not read the whole file"},
                                           AutoFaultCase{"analyse-writes", "wrote during a run that was to analyse only"}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });


// ---- The real plug-in ----

// Tone bursts with pauses of digital silence between them: a file with no noise at all.
std::vector<float> burstsInSilence(std::size_t frames, int channels) {
    std::vector<float> samples = burstsUnderNoise(frames, channels, kRate);
    const auto half = static_cast<std::size_t>(kRate / 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool burst = (i / half) % 2 == 1;
        for (int ch = 0; ch < channels; ++ch) {
            const double f = 220.0 * (1.0 + 0.25 * ch);
            const double tone = burst ? 0.3 * std::sin(2.0 * 3.14159265358979323846 * f * i / kRate) : 0.0;
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] = static_cast<float>(tone);
        }
    }
    return samples;
}

// One steady tone, no pause anywhere (997 Hz: a tone whose period divides the segment exactly,
// such as 1000 Hz at 48 kHz, has segments with a zero DC bin, and the detector then confirms its
// candidates at any threshold, by its design).
std::vector<float> steadyTone(std::size_t frames, int channels) {
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(ch)] =
                static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979323846 * 997.0 * i / kRate));
        }
    }
    return samples;
}

struct UnchangedCase {
    const char* name;
    std::vector<float> (*make)(std::size_t, int);
};

void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }

class AutoThresholdNothingToTake : public ::testing::TestWithParam<UnchangedCase> {};

// Where the detector finds no candidate that any threshold would take, the rule keeps the default
// and the file comes out as it went in, sample for sample.
TEST_P(AutoThresholdNothingToTake, LeavesTheFileAsItWas) {
    const UnchangedCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, c.make(5 * kRate, 2));
    const RunResult run = hushmark({"denoise", input, "-o", output, "--threshold", "auto"});
    ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
    EXPECT_EQ(readSound(output).samples, readSound(input).samples);
}

INSTANTIATE_TEST_SUITE_P(All, AutoThresholdNothingToTake,
                         ::testing::Values(UnchangedCase{"NoNoiseAtAll", burstsInSilence},
                                           UnchangedCase{"CleanTone", steadyTone}),
                         [](const auto& info) { return std::string(info.param.name); });

// The path of a program on PATH, or "" when there is none.
std::string programOnPath(const std::string& name) {
    const RunResult found = runProgram("/bin/sh", {"-c", "command -v \"$0\"", name});
    if (found.status != 0) return "";
    return found.out.substr(0, found.out.find('\n'));
}

// Synthetic speech whose pauses are digital silence, as a voice-over edited to silence between its
// phrases: espeak-ng's voice at 48 kHz (SoX, without dither), each 20 ms below -60 dB FS set to
// zero. Nothing in it is noise, and whatever the detector takes is speech: it must come out as it
// went in, in both channels, and the summary, the JSON and the report say that there was nothing
// to clean.
TEST(AutoThresholdRealPlugin, SpeechWithSilentPausesStaysAsItWas) {
    const std::string espeak = programOnPath("espeak-ng");
    const std::string sox = programOnPath("sox");
    if (espeak.empty() || sox.empty()) GTEST_SKIP() << "needs espeak-ng and sox (scripts/setup --all)";
    ScratchFolder dir;
    const std::string voice = dir / "voice.wav";
    const std::string resampled = dir / "voice48.wav";
    ASSERT_EQ(runProgram(espeak, {"-v", "en-us", "-w", voice,
                                  "The quick brown fox jumps over the lazy dog. A clean voice has nothing to "
                                  "remove. Silence lies between these sentences, and nothing else. Every word "
                                  "should come out as it went in."})
                  .status,
              0);
    ASSERT_EQ(runProgram(sox, {"-D", voice, "-r", "48000", "-b", "16", resampled}).status, 0);
    const Sound speech = readSound(resampled);
    ASSERT_EQ(speech.channels(), 1u);
    std::vector<float> mono = speech.samples;
    const std::size_t window = kRate / 50;
    for (std::size_t from = 0; from < mono.size(); from += window) {
        const std::size_t to = std::min(mono.size(), from + window);
        double power = 0.0;
        for (std::size_t i = from; i < to; ++i) power += static_cast<double>(mono[i]) * mono[i];
        if (power / static_cast<double>(to - from) < 1e-6) std::fill(mono.begin() + from, mono.begin() + to, 0.0f);
    }
    std::vector<float> stereo;
    for (const float x : mono) stereo.insert(stereo.end(), {x, 0.8f * x});
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, stereo);
    const RunResult run = hushmark({"denoise", input, "-o", output, "--threshold", "auto"});
    // Nothing to clean is not a want of noise: no exit 3, and no advice to lower the threshold.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(output).samples, readSound(input).samples);
    EXPECT_NE(run.err.find("left: its pauses are digital silence, nothing to clean"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("right: its pauses are digital silence, nothing to clean"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("--threshold"), std::string::npos) << run.err;
    const std::string page = dir / "report.html";
    const RunResult json = hushmark({"denoise", input, "-n", "--json", "--threshold", "auto", "--report", page});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(readText(page).find("left: its pauses are digital silence, nothing to clean."), std::string::npos);
    const nlohmann::json line = nlohmann::json::parse(json.out);
    EXPECT_EQ(line.at("status"), "unchanged");
    EXPECT_EQ(line.at("reason"), "its pauses are digital silence, nothing to clean");
    EXPECT_NE(readText(page).find("<b>unchanged</b>"), std::string::npos);
    ASSERT_EQ(line.at("channel_figures").size(), 2u);
    for (const auto& channel : line.at("channel_figures")) {
        EXPECT_TRUE(channel["silent_pauses"].get<bool>());
        EXPECT_FALSE(channel["no_noise_found"].get<bool>());
        EXPECT_FALSE(channel["changed"].get<bool>());
    }
}

// How far y lies from the clean reference c, scale-invariant (SI-SDR, dB).
double distortionRatio(const std::vector<float>& y, const std::vector<float>& c) {
    double yc = 0.0;
    double cc = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        yc += static_cast<double>(y[i]) * c[i];
        cc += static_cast<double>(c[i]) * c[i];
    }
    const double alpha = yc / cc;
    double target = 0.0;
    double error = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double t = alpha * c[i];
        target += t * t;
        error += (t - y[i]) * (t - y[i]);
    }
    return 10.0 * std::log10(target / error);
}

// Fast speech at 22.05 kHz under white noise 30 dB below it: the gaps between its words are
// shorter than a segment (4800 samples, 0.22 s here), so no segment holds the noise alone and the
// quietest segments are the ends of words. Taken as noise, they made a profile of speech that cost
// 14 dB. There is little noise to remove: the result must not lie further from the clean speech
// than the input by more than 1 dB, the loss the automatic threshold may cost at 20-30 dB SNR.
TEST(AutoThresholdRealPlugin, FastSpeechWithPausesShorterThanASegmentIsNotCut) {
    const std::string espeak = programOnPath("espeak-ng");
    const std::string sox = programOnPath("sox");
    if (espeak.empty() || sox.empty()) GTEST_SKIP() << "needs espeak-ng and sox (scripts/setup --all)";
    ScratchFolder dir;
    const std::string voice = dir / "voice.wav";
    const std::string resampled = dir / "voice22.wav";
    ASSERT_EQ(runProgram(espeak, {"-v", "hu+m2", "-s", "195", "-w", voice,
                                  "A vonat pontosan nyolc órakor indult, az állomáson sokan várakoztak csendben, a "
                                  "kalauz jegyeket kért, és mindenki leült a helyére, mielőtt a szerelvény elindult "
                                  "volna a hegyek felé."})
                  .status,
              0);
    ASSERT_EQ(runProgram(sox, {"-D", voice, "-r", "22050", "-e", "floating-point", "-b", "32", resampled}).status, 0);
    const std::vector<float> clean = readSound(resampled).samples;
    double power = 0.0;
    for (const float x : clean) power += static_cast<double>(x) * x;
    const double level = std::sqrt(power / static_cast<double>(clean.size()) / 1000.0);  // 30 dB below
    TestRandom random(7);
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) noisy[i] = static_cast<float>(clean[i] + level * random.gaussian());
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050, noisy);
    // At a segment length of 4801 the segments do not fit the blocks of levels gathered while the
    // effect reads, and the levels come from a reading of the file instead.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--segment-length", "4801"}}) {
        std::vector<std::string> args = {"denoise", input, "-o", output, "-f", "--threshold", "auto"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult run = hushmark(args);
        ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
        const std::vector<float> cleaned = readSound(output).samples;
        ASSERT_EQ(cleaned.size(), clean.size());
        EXPECT_GE(distortionRatio(cleaned, clean), distortionRatio(noisy, clean) - 1.0) << run.err;
    }
}

// The same audio in three containers, and the WAV twice: the same threshold every time, and the
// same samples out of WAV and AIFF.
TEST(AutoThresholdRealPlugin, SameChoiceForTheSameAudio) {
    ScratchFolder dir;
    const std::vector<float> audio = burstsUnderNoise(7 * kRate, 2, kRate, 5);
    const std::vector<std::pair<std::string, int>> containers = {{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                                                 {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                                                 {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                                                 {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}};
    // The exact value from the JSON line (the summary rounds it).
    std::vector<double> thresholds;
    std::vector<std::vector<float>> outputs;
    for (const auto& [name, format] : containers) {
        writeSound(dir / name, format, 2, kRate, audio);
        const std::string output = dir / ("out-" + name);
        const RunResult run = hushmark({"denoise", dir / name, "-o", output, "--json", "--threshold", "auto"});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json line = nlohmann::json::parse(run.out);
        ASSERT_TRUE(line.at("threshold_auto").get<bool>()) << run.out;
        thresholds.push_back(line.at("threshold_db").get<double>());
        outputs.push_back(readSound(output).samples);
    }
    for (std::size_t i = 1; i < containers.size(); ++i) {
        EXPECT_EQ(thresholds[i], thresholds[0]) << containers[i].first;
        // libsndfile reads and writes 16-bit FLAC with its own float scaling, so only the
        // uncompressed containers are compared sample for sample.
        if (containers[i].first != "c.flac") {
            EXPECT_EQ(outputs[i], outputs[0]) << containers[i].first;
        }
    }
}


// The chosen value is the one the run used, and it is named as chosen in the summary, the JSON line
// and the report; a threshold given as a number is not.
TEST(AutoThresholdRealPlugin, ChosenValueInTheSummaryTheJsonAndTheReport) {
    ScratchFolder dir;
    writeSound(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(4 * kRate, 1, kRate, 9));
    for (const bool given : {false, true}) {
        std::vector<std::string> args = {"denoise", dir / "in.wav", "-o", dir / "out.wav", "-f", "--json",
                                         "--report", dir / "run.html"};
        if (given) args.insert(args.end(), {"--threshold", "4.5"});
        const RunResult run = hushmark(args);
        ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;  // 3: nothing taken at the value given
        const nlohmann::json line = nlohmann::json::parse(run.out);
        EXPECT_EQ(line.at("threshold_auto"), !given);
        const std::string report = readText(dir / "run.html");
        if (given) {
            EXPECT_EQ(line.at("threshold_db"), 4.5);
            EXPECT_EQ(thresholdInSummary(run.err), "");
            EXPECT_EQ(report.find("(chosen for the file)"), std::string::npos);
        } else {
            const std::string shown = thresholdInSummary(run.err);
            ASSERT_FALSE(shown.empty()) << run.err;
            // Shown to two decimals at most; the JSON line has the exact value.
            const std::size_t point = shown.find('.');
            EXPECT_TRUE(point == std::string::npos || shown.size() - point - 1 <= 2) << shown;
            EXPECT_NEAR(std::stod(shown), line.at("threshold_db").get<double>(), 0.005) << shown;
            EXPECT_NE(report.find("threshold " + shown + " dB (chosen for the file)"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace hushmark::test
