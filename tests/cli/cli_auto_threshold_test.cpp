// --threshold auto in the host: an analysing pass that writes nothing, the rule on the margins the
// plug-in reports, then the real run; and the rule itself on small margin tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/auto_threshold.h"
#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;
constexpr float kNone = -std::numeric_limits<float>::infinity();

// ---- The rule on margin tables ----

cli::ChannelMargins channelOf(const std::vector<std::vector<float>>& frames) {
    cli::ChannelMargins channel;
    for (const auto& frame : frames) {
        channel.margins.insert(channel.margins.end(), frame.begin(), frame.end());
        channel.frameSegments.push_back(static_cast<std::int32_t>(frame.size()));
    }
    return channel;
}

struct RuleCase {
    const char* name;
    std::vector<std::vector<std::vector<float>>> channels;  // channel, frame, segment
    float expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AutoThresholdRule : public ::testing::TestWithParam<RuleCase> {};

// The rule's quantile 0.75 and step 0.5 are the defaults of AutoThresholdRule; every expected value
// below is formed from the frames' best margins by hand.
TEST_P(AutoThresholdRule, ChoosesFromTheFramesBestMargins) {
    const RuleCase& c = GetParam();
    std::vector<cli::ChannelMargins> channels;
    for (const auto& frames : c.channels) channels.push_back(channelOf(frames));
    EXPECT_EQ(cli::chooseThreshold(channels), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, AutoThresholdRule,
    ::testing::Values(
        // Nothing any threshold would take (digital silence, a steady tone): the default stays.
        RuleCase{"NoCandidateKeepsTheDefault", {{{kNone, kNone}, {kNone}}}, 5.0f},
        RuleCase{"NoChannels", {}, 5.0f},
        // Best margins 1, 2, 3, 4 (the -infinity and lower margins do not count): the 0.75 quantile
        // is 3.25, the threshold 2.75.
        RuleCase{"BelowTheCluster", {{{1.0f, kNone, 0.5f}, {2.0f, -3.0f}, {kNone, 3.0f}, {4.0f}}}, 2.75f},
        // A frame without candidates has no best margin and is left out.
        RuleCase{"FramesWithoutCandidatesLeftOut", {{{1.0f}, {kNone, kNone}, {2.0f}, {3.0f}, {4.0f}}}, 2.75f},
        // A cluster above the default keeps the default.
        RuleCase{"CappedAtTheDefault", {{{9.0f}, {10.0f}, {11.0f}}}, 5.0f},
        // The channel whose cluster lies lower decides, so that it finds noise too; a channel with
        // no candidate at all does not.
        RuleCase{"TheLowerChannelDecides", {{{9.0f}, {10.0f}}, {{-1.0f}, {-1.0f}}, {{kNone}}}, -1.5f},
        // Never below the lowest value the rule allows.
        RuleCase{"Floor", {{{-40.0f}, {-30.0f}}}, -12.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoThresholdRuleOrder, SegmentOrderWithinAFrameDoesNotMatter) {
    const std::vector<cli::ChannelMargins> a = {channelOf({{1.0f, 2.0f}, {3.0f, -1.0f}, {0.0f, 4.0f}})};
    const std::vector<cli::ChannelMargins> b = {channelOf({{2.0f, 1.0f}, {-1.0f, 3.0f}, {4.0f, 0.0f}})};
    EXPECT_EQ(cli::chooseThreshold(a), cli::chooseThreshold(b));
}

// ---- The host's analysing pass, against the stand-in plug-in ----

std::string thresholdInSummary(const std::string& text) {
    const auto at = text.find(", threshold ");
    if (at == std::string::npos) return "";
    const auto end = text.find(" dB (auto)", at);
    if (end == std::string::npos) return "";
    return text.substr(at + 12, end - at - 12);
}

// The stand-in's margins are k - 2 + j / 4 for segment k (0 to 3) of frame j (8192 samples each), so
// the frames' best margins of a 8-frame file are 1, 1.25, ..., 2.75: the rule picks a value below the
// default, the analysing pass writes nothing, and the real run delivers input * 0.5.
TEST(AutoThresholdHost, AnalysesThenRunsAtTheChosenThreshold) {
    for (const bool silentRight : {false, true}) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.wav";
        writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, burstsUnderNoise(8 * 8192, 2, kRate));
        std::map<std::string, std::string> env = {{"HUSHMARK_FAKE_MODE", "analyse"}};
        if (silentRight) env["HUSHMARK_FAKE_SILENT_RIGHT"] = "1";
        const RunResult run =
            hushmark({"denoise", input, "-o", output, "--threshold", "auto", "--plugin", HUSHMARK_FAKE_PLUGIN}, env);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<cli::ChannelMargins> margins(1);
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 4; ++k) margins[0].margins.push_back(static_cast<float>(k - 2) + j / 4.0f);
            margins[0].frameSegments.push_back(4);
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "%g", static_cast<double>(cli::chooseThreshold(margins)));
        EXPECT_EQ(thresholdInSummary(run.out), expected) << run.out;
        const Sound in = readSound(input);
        const Sound out = readSound(output);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (std::size_t i = 0; i < in.samples.size(); ++i) ASSERT_EQ(out.samples[i], 0.5f * in.samples[i]) << i;
    }
}

struct AutoFaultCase {
    const char* mode;
    std::string message;
};

void PrintTo(const AutoFaultCase& c, std::ostream* os) { *os << c.mode; }

class AutoThresholdFaults : public ::testing::TestWithParam<AutoFaultCase> {};

// A plug-in that cannot analyse, one whose record does not hold together, and one that writes while
// it was to analyse only: the file fails with a reason, and nothing is written.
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
                                           AutoFaultCase{"bad-analysis", "no usable analysis of channel 1"},
                                           AutoFaultCase{"analyse-writes", "wrote during a run that was to analyse only"}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace hushmark::test
