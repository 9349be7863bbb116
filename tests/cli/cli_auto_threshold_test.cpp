// --threshold auto in the host: an analysing pass that writes nothing, the rule on the margins the
// plug-in reports, then the real run; and the rule itself on small margin tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/auto_threshold.h"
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
    std::int32_t frameLength = 0;             // 0: frame lengths not given
    std::vector<double> quieterBy = {};       // what the measuring pass finds in each channel, dB
    float measuredAt = NAN;                   // the threshold it must be asked for; NaN: not asked
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AutoThresholdRule : public ::testing::TestWithParam<RuleCase> {};

// Positions taken that are `decibels` quieter than the rest.
cli::NoiseContrast contrastOf(double decibels) {
    cli::NoiseContrast c;
    c.noiseEnergy = 1.0;
    c.noiseSamples = 1;
    c.otherEnergy = std::pow(10.0, decibels / 10.0);
    c.otherSamples = 1;
    return c;
}

// With the rule's defaults (0.9 quantile, 1 dB below it, at most 8, channels below -12 without a
// value, taken positions at least 1 dB quieter, default 5); every expected value is formed from
// the frames' best margins by hand.
TEST_P(AutoThresholdRule, ChoosesFromTheFramesBestMargins) {
    const RuleCase& c = GetParam();
    std::vector<cli::ChannelMargins> channels;
    for (const auto& frames : c.channels) channels.push_back(channelOf(frames, c.frameLength));
    std::vector<float> asked;
    const auto measure = [&](float threshold) {
        asked.push_back(threshold);
        std::vector<cli::NoiseContrast> contrasts;
        for (std::size_t ch = 0; ch < channels.size(); ++ch) {
            contrasts.push_back(contrastOf(ch < c.quieterBy.size() ? c.quieterBy[ch] : 30.0));
        }
        return contrasts;
    };
    EXPECT_EQ(cli::chooseThreshold(channels, measure), c.expected);
    if (std::isnan(c.measuredAt)) {
        EXPECT_TRUE(asked.empty());
    } else {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], c.measuredAt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, AutoThresholdRule,
    ::testing::Values(
        // Nothing any threshold would take (digital silence): the default stays, nothing measured.
        RuleCase{"NoCandidateKeepsTheDefault", {{{kNone, kNone}, {kNone}}}, 5.0f},
        RuleCase{"NoChannels", {}, 5.0f},
        // Best margins 1, 2, 3, 4 (the -infinity and lower margins do not count): the 0.9 quantile
        // is 3.7, the threshold 2.7.
        RuleCase{"BelowTheCluster", {{{1.0f, kNone, 0.5f}, {2.0f, -3.0f}, {kNone, 3.0f}, {4.0f}}}, 2.7f, 0, {}, 2.7f},
        // A frame without candidates has no best margin and is left out.
        RuleCase{"FramesWithoutCandidatesLeftOut", {{{1.0f}, {kNone, kNone}, {2.0f}, {3.0f}, {4.0f}}}, 2.7f, 0, {},
                 2.7f},
        // A cluster high above: at most 8.
        RuleCase{"CappedAtEight", {{{9.0f}, {10.0f}, {11.0f}}}, 8.0f, 0, {}, 8.0f},
        // The channel whose cluster lies lower decides, so that it finds noise too; a channel with
        // no candidate at all does not.
        RuleCase{"TheLowerChannelDecides", {{{9.0f}, {10.0f}}, {{-1.0f}, {-1.0f}}, {{kNone}}}, -2.0f, 0, {}, -2.0f},
        // A channel whose value falls below -12 has none; the other one decides.
        RuleCase{"AChannelFarBelowHasNoValue", {{{-40.0f}, {-30.0f}}, {{1.0f}, {2.0f}}}, 0.9f, 0, {}, 0.9f},
        // The last segment of a frame that runs past the frame's end (2 * 3200 + 4800 > 9600) is left
        // out; the rest lies below -12 (a steady tone's segments): no value, the default stays.
        RuleCase{"ZeroCompletedLastSegmentLeftOut", {{{-17.0f, -17.1f, 1.5f}, {-17.0f, -16.9f, 1.5f}}}, 5.0f, 9600},
        // The same margins in frames long enough for their last segment: it counts.
        RuleCase{"WholeLastSegmentCounts", {{{-17.0f, -17.1f, 1.5f}, {-17.0f, -16.9f, 1.5f}}}, 0.5f, 11200, {}, 0.5f},
        // What the threshold takes is hardly quieter than the rest (a steady tone): the default.
        RuleCase{"NotQuieterKeepsTheDefault", {{{1.0f}, {2.0f}, {3.0f}, {4.0f}}}, 5.0f, 0, {0.1}, 2.7f},
        // Exactly 1 dB quieter is enough.
        RuleCase{"OneDecibelQuieterIsEnough", {{{1.0f}, {2.0f}, {3.0f}, {4.0f}}}, 2.7f, 0, {1.0}, 2.7f},
        // The lower channel's taking is not quieter: it loses its value, and the other decides.
        RuleCase{"TheOtherChannelDecidesThen", {{{9.0f}, {10.0f}}, {{-1.0f}, {-1.0f}}}, 8.0f, 0, {12.0, 0.2}, -2.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoThresholdRuleOrder, SegmentOrderWithinAFrameDoesNotMatter) {
    const std::vector<cli::ChannelMargins> a = {channelOf({{1.0f, 2.0f}, {3.0f, -1.0f}, {0.0f, 4.0f}})};
    const std::vector<cli::ChannelMargins> b = {channelOf({{2.0f, 1.0f}, {-1.0f, 3.0f}, {4.0f, 0.0f}})};
    EXPECT_EQ(cli::channelValues(a), cli::channelValues(b));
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
// rule's value (about 1.6) takes the last segment of most frames. Where those segments hold quiet
// noise between loud tones, the value is kept; where the whole file is one level of noise, what it
// takes is no quieter than the rest, and the default stays. Either way the analysing pass writes
// nothing and the real run delivers input * 0.5.
std::vector<float> quietInLastSegments(bool flat) {
    std::vector<float> samples(8 * 8192 * 2);
    TestRandom random(3);
    for (std::size_t i = 0; i < 8 * 8192; ++i) {
        const bool quiet = flat || i % 8192 >= 6144;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const double tone = quiet ? 0.0 : 0.3 * std::sin(2.0 * 3.14159265358979323846 * 220.0 * i / kRate);
            samples[2 * i + ch] = static_cast<float>(tone + 0.01 * random.gaussian());
        }
    }
    return samples;
}

TEST(AutoThresholdHost, AnalysesThenRunsAtTheChosenThreshold) {
    for (const auto& [flat, silentRight] : {std::pair{false, false}, std::pair{false, true},
                                           std::pair{true, false}, std::pair{true, true}}) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.wav";
        writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, quietInLastSegments(flat));
        std::map<std::string, std::string> env = {{"HUSHMARK_FAKE_MODE", "analyse"}};
        if (silentRight) env["HUSHMARK_FAKE_SILENT_RIGHT"] = "1";
        const RunResult run =
            hushmark({"denoise", input, "-o", output, "--threshold", "auto", "--plugin", HUSHMARK_FAKE_PLUGIN}, env);
        // Exit status 3: the stand-in takes nothing at the default, nor in a channel without margins.
        ASSERT_EQ(run.status, flat || silentRight ? 3 : 0) << run.err;
        std::vector<cli::ChannelMargins> margins(1);
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 4; ++k) margins[0].margins.push_back(static_cast<float>(k - 2) + j / 4.0f);
            margins[0].frameSegments.push_back(4);
        }
        // The summary shows the value to two decimals.
        const double expected = flat ? 5.0 : static_cast<float>(cli::channelValues(margins)[0]);
        const std::string shown = thresholdInSummary(run.err);
        ASSERT_FALSE(shown.empty()) << run.err;
        EXPECT_NEAR(std::stod(shown), expected, 0.005) << "flat " << flat << ", silent right " << silentRight << ": " << run.err;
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
                                           AutoFaultCase{"bad-analysis", "cannot choose a threshold"},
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

// The same audio in three containers, and the WAV twice: the same threshold every time, and the
// same samples out of WAV and AIFF.
TEST(AutoThresholdRealPlugin, SameChoiceForTheSameAudio) {
    ScratchFolder dir;
    const std::vector<float> audio = burstsUnderNoise(7 * kRate, 2, kRate, 5);
    const std::vector<std::pair<std::string, int>> containers = {{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                                                 {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                                                 {"c.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                                                 {"d.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}};
    std::vector<std::string> thresholds;
    std::vector<std::vector<float>> outputs;
    for (const auto& [name, format] : containers) {
        writeSound(dir / name, format, 2, kRate, audio);
        const std::string output = dir / ("out-" + name);
        const RunResult run = hushmark({"denoise", dir / name, "-o", output, "--threshold", "auto"});
        ASSERT_EQ(run.status, 0) << run.err;
        thresholds.push_back(thresholdInSummary(run.err));
        outputs.push_back(readSound(output).samples);
    }
    ASSERT_FALSE(thresholds[0].empty());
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
