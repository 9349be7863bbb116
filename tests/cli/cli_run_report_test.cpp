// What a run tells its user: the summary from the plug-in's analysis, the exit status and the
// tally, the JSON lines, and the HTML report (loaded in a real browser). The stand-in plug-in
// answers the analysis call with a record whose figures are known (see fake_offline_plugin.cpp):
// frames of 24000 samples sharing 960, every segment of the odd-numbered frames taken as noise,
// output = input * 0.5 in the channels with noise and = input in those without.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

using nlohmann::json;

constexpr int kRate = 48000;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

RunResult withFake(const std::vector<std::string>& args, const std::string& analysis) {
    std::map<std::string, std::string> env;
    if (!analysis.empty()) env["HUSHMARK_FAKE_ANALYSIS"] = analysis;
    return hushmark(args + std::vector<std::string>{"--plugin", HUSHMARK_FAKE_PLUGIN}, env);
}

// The stand-in's noise positions: those owned by its odd-numbered frames. Frame j starts at
// j * 23040 and owns from the middle of the 960 samples it shares with frame j - 1.
bool fakeNoisePosition(std::size_t i, std::size_t frames) {
    const std::size_t step = 24000 - 960;
    std::size_t j = 0;
    while (true) {
        const std::size_t start = j * step;
        const bool last = start + 24000 >= frames;
        const std::size_t ownedEnd = last ? frames : start + step + 480;
        if (i < ownedEnd) return j % 2 == 1;
        ++j;
    }
}

struct ExpectedFigures {
    double share, beforeDb;
};

ExpectedFigures expectedFigures(const Sound& in, std::size_t ch) {
    double energy = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.frames(); ++i) {
        if (!fakeNoisePosition(i, in.frames())) continue;
        energy += static_cast<double>(in.at(i, ch)) * in.at(i, ch);
        ++n;
    }
    return {static_cast<double>(n) / static_cast<double>(in.frames()), 10.0 * std::log10(energy / static_cast<double>(n))};
}

std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(json::parse(line));  // throws if not JSON
    return lines;
}

// Three files in one run, one of each outcome: every line parses, says what happened, and
// carries the figures of the analysis; where a figure has no data it is null, not a bare NaN.
TEST(RunJson, CleanedUnchangedAndFailedFilesInOneRun) {
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    const std::string cleaned = dir / "speech \"take\" \\ 1\t.wav";  // a name that JSON must escape
    const std::string unchanged = dir / "no-noise.wav";
    const std::string failed = dir / "broken.wav";
    writeSound(cleaned, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(3 * kRate, 2, kRate, 4));
    writeSound(unchanged, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate, 1, kRate, 5));
    std::ofstream(failed) << "not audio \"quoted\" \\ and a tab\t";

    const RunResult run = withFake({"denoise", cleaned, unchanged, failed, "--output-dir", dir / "out", "--json"}, "alternate");
    EXPECT_EQ(run.status, 1) << run.err;  // a file failed
    EXPECT_NE(run.err.find("3 files: 1 cleaned, 1 unchanged (no noise found), 1 failed"), std::string::npos) << run.err;

    std::map<std::string, json> byInput;
    for (const json& line : jsonLines(run.out)) byInput[line.at("input").get<std::string>()] = line;
    ASSERT_EQ(byInput.size(), 3u) << run.out;

    const json& c = byInput.at(cleaned);
    EXPECT_EQ(c.at("status"), "cleaned");
    EXPECT_TRUE(c.at("reason").is_null());
    EXPECT_EQ(c.at("output"), dir / "out/speech \"take\" \\ 1\t.wav");
    EXPECT_EQ(c.at("rate"), kRate);
    EXPECT_EQ(c.at("channels"), 2);
    EXPECT_DOUBLE_EQ(c.at("duration_seconds").get<double>(), 3.0);
    EXPECT_EQ(c.at("threshold_db"), 5.0);
    EXPECT_GT(c.at("wall_seconds").get<double>(), 0.0);
    EXPECT_EQ(c.at("clipped_samples"), 0);
    const Sound in = readSound(cleaned);
    ASSERT_EQ(c.at("channel_figures").size(), 2u);
    const double halfDb = 20.0 * std::log10(0.5);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const json& f = c.at("channel_figures").at(ch);
        const ExpectedFigures want = expectedFigures(in, ch);
        EXPECT_EQ(f.at("name"), ch == 0 ? "left" : "right");
        EXPECT_EQ(f.at("analysis"), true);
        EXPECT_EQ(f.at("no_noise_found"), false);
        EXPECT_DOUBLE_EQ(f.at("noise_share").get<double>(), want.share);
        // The same squares summed in the same order, in double: equal to a few ulps of the level.
        EXPECT_NEAR(f.at("noise_before_dbfs").get<double>(), want.beforeDb, 1e-12 * std::abs(want.beforeDb));
        // Halving every sample scales each sum by exactly 1/4 (a power of two): the differences
        // are 10 log10(1/4) to the rounding of the logarithms.
        EXPECT_NEAR(f.at("noise_change_db").get<double>(), halfDb, 1e-12);
        EXPECT_NEAR(f.at("other_change_db").get<double>(), halfDb, 1e-12);
        EXPECT_EQ(f.at("frames"), 7);  // 144000 samples: frames start every 23040
        EXPECT_EQ(f.at("frames_waited"), 1);
    }

    const json& u = byInput.at(unchanged);
    EXPECT_EQ(u.at("status"), "unchanged");
    EXPECT_NE(u.at("reason").get<std::string>().find("no noise-only passage was found"), std::string::npos) << u;
    EXPECT_TRUE(u.at("clipped_samples").is_null());  // float output clips nothing
    const json& mono = u.at("channel_figures").at(0);
    EXPECT_EQ(mono.at("name"), "mono");
    EXPECT_EQ(mono.at("no_noise_found"), true);
    EXPECT_EQ(mono.at("changed"), false);
    EXPECT_EQ(mono.at("noise_share"), 0.0);
    EXPECT_TRUE(mono.at("noise_before_dbfs").is_null());
    EXPECT_TRUE(mono.at("noise_after_dbfs").is_null());
    EXPECT_TRUE(mono.at("noise_change_db").is_null());
    EXPECT_EQ(readSound(dir / "out/no-noise.wav").samples, readSound(unchanged).samples);

    const json& f = byInput.at(failed);
    EXPECT_EQ(f.at("status"), "failed");
    EXPECT_NE(f.at("reason").get<std::string>().find(failed), std::string::npos) << f;
    // No run took place: no threshold to show, not even the default.
    EXPECT_TRUE(f.at("threshold_db").is_null()) << f;
    EXPECT_TRUE(f.at("threshold_auto").is_null()) << f;
    EXPECT_TRUE(f.at("output").is_string());
    EXPECT_FALSE(std::filesystem::exists(dir / "out/broken.wav"));
}

struct FailedLineCase {
    const char* name;
    std::vector<std::string> args;              // after the input; "@" starts a name in the scratch folder
    std::map<std::string, std::string> environment;
    bool opened;                                // the input is audio, read before the file failed (else not audio)
    const char* format;                         // the result's, chosen before it failed; nullptr: null
};

void PrintTo(const FailedLineCase& c, std::ostream* os) { *os << c.name; }

class FailedFileJson : public ::testing::TestWithParam<FailedLineCase> {};

// A file that failed has a line with the keys of every other line, so that a reader can take
// row["rate"] from any of them: what was read of the file before it failed is given, the rest is
// null. Its threshold stays null as before.
TEST_P(FailedFileJson, CarriesTheKeysOfEveryLine) {
    const FailedLineCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::size_t frames = 3 * kRate / 2;  // 1.5 s: a duration a double holds exactly
    if (!c.opened) std::ofstream(input) << "not audio";
    else writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(frames, 1, kRate, 3));
    std::ofstream(dir / "exists.wav") << "kept";
    std::vector<std::string> args = {"denoise", input};
    for (const std::string& arg : c.args) args.push_back(arg.front() == '@' ? dir / arg.substr(1) : arg);
    const RunResult run = hushmark(args + std::vector<std::string>{"--json", "--plugin", HUSHMARK_FAKE_PLUGIN}, c.environment);
    ASSERT_EQ(run.status, 1) << run.err;
    const json failed = json::parse(run.out);
    ASSERT_EQ(failed.at("status"), "failed") << failed;

    // A line of a file that was cleaned, with the same options otherwise.
    writeSound(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(frames, 1, kRate, 3));
    const RunResult good = withFake({"denoise", dir / "good.wav", "-o", dir / "good-out.wav", "--json"}, "");
    ASSERT_EQ(good.status, 0) << good.err;
    const json cleaned = json::parse(good.out);
    std::set<std::string> want, have;
    for (const auto& item : cleaned.items()) want.insert(item.key());
    for (const auto& item : failed.items()) have.insert(item.key());
    EXPECT_EQ(have, want) << failed;

    if (c.opened) {
        EXPECT_EQ(failed.at("rate"), kRate) << failed;
        EXPECT_EQ(failed.at("frames"), frames) << failed;
        EXPECT_EQ(failed.at("duration_seconds"), 1.5) << failed;
        EXPECT_EQ(failed.at("channels"), 1) << failed;
    } else {
        for (const char* key : {"rate", "frames", "duration_seconds", "channels"}) {
            EXPECT_TRUE(failed.at(key).is_null()) << key << ": " << failed;
        }
    }
    if (c.format != nullptr) EXPECT_EQ(failed.at("format"), c.format) << failed;
    else EXPECT_TRUE(failed.at("format").is_null()) << failed;
    for (const char* key : {"clipped_samples", "channel_figures", "threshold_db", "threshold_auto"}) {
        EXPECT_TRUE(failed.at(key).is_null()) << key << ": " << failed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, FailedFileJson,
    ::testing::Values(
        FailedLineCase{"NotAudio", {"-o", "@out.wav"}, {}, false, nullptr},
        // Refused before the result's format is chosen.
        FailedLineCase{"OutputExists", {"-o", "@exists.wav"}, {}, true, nullptr},
        FailedLineCase{"FormatCannotHoldIt", {"-o", "@out.flac", "--float"}, {}, true, nullptr},
        FailedLineCase{"ReadFailsPartWay", {"-o", "@out.flac"}, {{"HUSHMARK_TEST_FAIL_READ_AT", "3"}}, true, "FLAC 16-bit"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    std::vector<std::string> files;  // names; "no-noise" in a name: the stand-in finds no noise
    int status;
    const char* tally;               // "" when no tally line is expected
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RunStatus : public ::testing::TestWithParam<StatusCase> {};

// 0 when every file was cleaned, 3 when all were written but one came out unchanged for want of
// noise; the tally closes a run of more than one file.
TEST_P(RunStatus, ExitStatusAndTally) {
    const StatusCase& c = GetParam();
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> inputs;
    for (const auto& name : c.files) {
        inputs.push_back(dir / name);
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate));
    }
    const RunResult run = withFake(std::vector<std::string>{"denoise", "--output-dir", dir / "out", "--jobs", "2"} + inputs,
                                   "alternate");
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.tally != '\0') {
        EXPECT_NE(run.err.find(std::string(c.tally) + "\n"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err.find(" files: "), std::string::npos) << run.err;
    }
    for (const auto& name : c.files) EXPECT_TRUE(std::filesystem::exists(dir / ("out/" + name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    All, RunStatus,
    ::testing::Values(StatusCase{"OneCleaned", {"a.wav"}, 0, ""},
                      StatusCase{"OneUnchanged", {"no-noise.wav"}, 3, ""},
                      StatusCase{"AllCleaned", {"a.wav", "b.wav", "c.wav"}, 0, "3 files: 3 cleaned, 0 unchanged (no noise found), 0 failed"},
                      StatusCase{"SomeUnchanged", {"a.wav", "no-noise-1.wav", "no-noise-2.wav"}, 3,
                                 "3 files: 1 cleaned, 2 unchanged (no noise found), 0 failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The summary on standard error, per channel, from the analysis; a channel without noise is named
// and a lower threshold suggested. --quiet leaves only the warning.
TEST(RunSummary, SaysPerChannelWhatTheRunFound) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, kRate, burstsUnderNoise(2 * kRate, 3, kRate, 6));
    const std::string page = dir / "report.html";
    const RunResult run =
        withFake({"denoise", input, "-o", dir / "out.wav", "--threshold", "2.5", "--report", page}, "no-noise-last");
    EXPECT_EQ(run.status, 3) << run.err;
    // The key of the red strip holds for channel 3 too, which never had a profile.
    const std::string html = readText(page);
    EXPECT_NE(html.find("channel 3: the channel never had a noise profile."), std::string::npos);
    EXPECT_NE(html.find("frames left as they were: no profile came in time for them."), std::string::npos);
    EXPECT_EQ(run.out, "");
    const Sound in = readSound(input);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const ExpectedFigures want = expectedFigures(in, ch);
        char line[256];
        std::snprintf(line, sizeof line,
                      "  channel %zu: %.1f%% taken as noise, there %.1f dB FS before, %.1f after (-6.0 dB); other passages "
                      "-6.02 dB; 1 of 5 frames waited for a profile; no samples clipped\n",
                      ch + 1, 100.0 * want.share, want.beforeDb, want.beforeDb + 20.0 * std::log10(0.5));
        EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err;
    }
    // The stand-in reports the threshold it was configured with, 5 dB: the summary gives the one
    // the run used.
    EXPECT_NE(run.err.find("  channel 3: no noise-only passage was found, so channel 3 came out unchanged; "
                           "try a lower --threshold (now 5 dB)"),
              std::string::npos)
        << run.err;

    const RunResult quiet = withFake({"denoise", input, "-o", dir / "quiet.wav", "-q"}, "no-noise-last");
    EXPECT_EQ(quiet.status, 3);
    EXPECT_EQ(quiet.err, "hushmark: warning: " + input + ": no noise-only passage was found in channel 3; try a lower --threshold (now 5 dB)\n");
}

// A profile made only by the last frame comes too late for the frames that waited for it: the
// summary says that they came out as they went in (the last of them but for its cross-fade into the
// cleaned frame) and why, the JSON counts them, and the channel still
// counts as changed (exit 0).
TEST(RunSummary, SaysWhenOnlyTheLastFrameMadeAProfile) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, kRate, burstsUnderNoise(2 * kRate, 1, kRate, 6));
    const RunResult run =
        withFake({"denoise", input, "-o", dir / "out.wav", "--threshold", "2.5", "--json"}, "late-noise");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("; 4 of 5 frames waited for a profile (only the last frame made one, so those 4 came out "
                           "as they went in, but for the cross-fade into the frame after them)"),
              std::string::npos)
        << run.err;
    const nlohmann::json line = nlohmann::json::parse(run.out.substr(0, run.out.find('\n')));
    const nlohmann::json& mono = line.at("channel_figures").at(0);
    EXPECT_EQ(mono.at("frames_waited"), 4);
    EXPECT_EQ(mono.at("frames_never_cleaned"), 4);
    EXPECT_EQ(mono.at("no_noise_found"), false);

    // One frame before the last: the sentence speaks of that frame.
    const std::string shorter = dir / "shorter.wav";
    writeSound(shorter, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, kRate, burstsUnderNoise(30000, 1, kRate, 6));
    const RunResult one = withFake({"denoise", shorter, "-o", dir / "out2.wav", "--threshold", "2.5"}, "late-noise");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("; 1 of 2 frames waited for a profile (only the last frame made one, so that frame came out "
                           "as it went in, but for the cross-fade into the frame after it)"),
              std::string::npos)
        << one.err;
}

struct RecordCase {
    const char* name;
    const char* analysis;  // HUSHMARK_FAKE_ANALYSIS
    const char* problem;   // in the warning; "" for none
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class AnalysisRecord : public ::testing::TestWithParam<RecordCase> {};

// A plug-in that does not know the call, or answers it with a record that does not hold together,
// gives no analysis: the file is still cleaned, the summary falls back to the whole file's figure
// (the stand-in halves the signal: 6.0 dB), and a bad record is named in a warning.
TEST_P(AnalysisRecord, WithoutAUsableRecordTheRunStillSucceeds) {
    const RecordCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
    const RunResult run = withFake({"denoise", input, "-o", dir / "out.wav", "--json"}, c.analysis);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", removed 6.0 dB below the input level"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("taken as noise"), std::string::npos) << run.err;
    if (*c.problem != '\0') {
        EXPECT_NE(run.err.find("warning: '" + input + "': the plug-in's analysis of the left channel is left out: " + c.problem),
                  std::string::npos)
            << run.err;
    } else {
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    }
    const json line = json::parse(run.out);
    EXPECT_EQ(line.at("status"), "cleaned");
    EXPECT_EQ(line.at("channel_figures").at(1).at("analysis"), false);
    EXPECT_EQ(readSound(dir / "out.wav").info.frames, kRate);
}

INSTANTIATE_TEST_SUITE_P(
    All, AnalysisRecord,
    ::testing::Values(RecordCase{"NoVendorCall", "", ""},
                      RecordCase{"UnknownVersion", "bad-version", "unknown record version 7"},
                      RecordCase{"PartBeyondTheEnd", "bad-offset", "a part of it lies outside the record"},
                      RecordCase{"FramesDoNotCoverTheFile", "bad-owned", "frame 3 owns positions outside itself"},
                      RecordCase{"AbsurdSize", "huge-size", "its counts are larger than the job"},
                      RecordCase{"NotFilled", "refuse-fill", "the plug-in did not fill the record it asked for"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the real plug-in ----

// Smaller frames and segments than the defaults: a 2 s file has five frames.
const std::vector<std::string> kQuick = {"--frame-length", "24000", "--segment-length", "2400", "--segment-overlap", "800"};

// Left: tone bursts 28 dB above the hiss, where the detector finds the pauses; right: bursts only
// 10 dB above it, where at a threshold of 3 dB it finds no noise-only segment.
std::vector<float> oneChannelWithoutNoise(std::size_t frames) {
    const auto clean = burstsUnderNoise(frames, 1, kRate, 1);
    std::vector<float> samples(2 * frames);
    TestRandom random(9);
    const double hiss = 0.3 / std::sqrt(2.0) * std::pow(10.0, -10.0 / 20.0);
    for (std::size_t i = 0; i < frames; ++i) {
        const bool burst = (i / (kRate / 4)) % 2 == 1;
        samples[2 * i] = clean[i];
        samples[2 * i + 1] = static_cast<float>(
            (burst ? 0.3 * std::sin(2.0 * 3.14159265358979323846 * 330.0 * i / kRate) : 0.0) + hiss * random.gaussian());
    }
    return samples;
}

// The figures of the real plug-in's analysis add up to the files: the noise passages and the
// other passages together hold the whole channel, in the input and in the (float) output, and a
// channel without noise has null levels. Each energy is a double sum of up to n squares (n the
// channel's length) taken back and forth through a logarithm: it agrees to about n eps.
TEST(RunJsonRealPlugin, FiguresAddUpToTheFiles) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, oneChannelWithoutNoise(2 * kRate));
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", output, "--threshold", "3", "--json"} + kQuick);
    ASSERT_EQ(run.status, 3) << run.err;  // written, but a channel without noise found
    const json line = json::parse(run.out);
    // The file is cleaned (its left channel is); the reason names the channel that is not.
    EXPECT_EQ(line.at("status"), "cleaned");
    EXPECT_EQ(line.at("reason"), "no noise-only passage was found in the right channel; try a lower --threshold (now 3 dB)");
    EXPECT_EQ(line.at("threshold_db"), 3.0);
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    const json& left = line.at("channel_figures").at(0);
    ASSERT_EQ(left.at("analysis"), true) << left;
    EXPECT_EQ(left.at("no_noise_found"), false);
    EXPECT_GT(left.at("noise_share").get<double>(), 0.2);
    EXPECT_LT(left.at("noise_change_db").get<double>(), -10.0);
    const double n = static_cast<double>(in.frames());
    const double noise = left.at("noise_samples").get<double>();
    EXPECT_DOUBLE_EQ(left.at("noise_share").get<double>(), noise / n);
    for (const auto& [sound, noiseKey, otherKey] : {std::tuple{&in, "noise_before_dbfs", "other_before_dbfs"},
                                                     std::tuple{&out, "noise_after_dbfs", "other_after_dbfs"}}) {
        double energy = 0.0;
        for (std::size_t i = 0; i < sound->frames(); ++i) energy += static_cast<double>(sound->at(i, 0)) * sound->at(i, 0);
        const double fromFigures = noise * std::pow(10.0, left.at(noiseKey).get<double>() / 10.0) +
                                   (n - noise) * std::pow(10.0, left.at(otherKey).get<double>() / 10.0);
        EXPECT_NEAR(fromFigures, energy, 4.0 * n * DBL_EPSILON * energy) << noiseKey;
    }
    const json& right = line.at("channel_figures").at(1);
    EXPECT_EQ(right.at("no_noise_found"), true);
    EXPECT_EQ(right.at("changed"), false);
    EXPECT_EQ(right.at("noise_samples"), 0);
    EXPECT_TRUE(right.at("noise_before_dbfs").is_null());
    EXPECT_TRUE(right.at("noise_change_db").is_null());
    EXPECT_EQ(right.at("frames_never_cleaned"), right.at("frames"));
    EXPECT_NE(run.err.find("  right: no noise-only passage was found, so the right channel came out unchanged; try a lower "
                           "--threshold (now 3 dB)"),
              std::string::npos)
        << run.err;

    // Beside a file without noise (the right channel alone), the tally counts it cleaned, in part,
    // and the run still exits 3; quiet, the reason is the warning left.
    std::vector<float> rightAlone;
    for (std::size_t i = 0; i < in.frames(); ++i) rightAlone.push_back(in.at(i, 1));
    const std::string none = dir / "none.wav";
    writeSound(none, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, rightAlone);
    std::filesystem::create_directory(dir / "two");
    const RunResult two = hushmark(
        std::vector<std::string>{"denoise", input, none, "--output-dir", dir / "two", "--threshold", "3"} + kQuick);
    EXPECT_EQ(two.status, 3) << two.err;
    EXPECT_NE(two.err.find("2 files: 1 cleaned (1 in part: a channel without noise found), 1 unchanged (no noise found), 0 failed\n"),
              std::string::npos)
        << two.err;
    const RunResult quiet = hushmark(std::vector<std::string>{"denoise", input, "-n", "--threshold", "3", "--quiet"} + kQuick);
    EXPECT_EQ(quiet.status, 3) << quiet.err;
    EXPECT_NE(quiet.err.find("warning: " + input + ": no noise-only passage was found in the right channel"), std::string::npos)
        << quiet.err;
}

// ---- the report in a browser ----

std::string chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// Runs headless Chromium on a page: with `--dump-dom` gives the page after its scripts ran.
RunResult browse(const std::string& page, const std::vector<std::string>& action) {
    ScratchFolder profile;
    std::vector<std::string> args = {"120", chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                     "--user-data-dir=" + profile.path().string()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
    args = args + action;
    args.push_back("file://" + page);
    return runProgram("/usr/bin/timeout", args);
}

struct Image {
    int width = -1;
    int decoded = -1;
};

// The value of attribute `name` in one element's text, or -1. (Plain searching: the elements
// hold megabytes of data URI, too long for std::regex.)
int attribute(const std::string& element, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const auto at = element.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(element.c_str() + at + key.size());
}

std::vector<Image> imagesOf(const std::string& dom) {
    std::vector<Image> images;
    for (auto at = dom.find("<img"); at != std::string::npos; at = dom.find("<img", at + 1)) {
        const auto end = dom.find('>', at);
        if (end == std::string::npos) break;
        // Attributes before the data URI; the browser may put the ones a script added anywhere.
        std::string element = dom.substr(at, end - at);
        const auto src = element.find(" src=\"");
        if (src != std::string::npos) {
            const auto close = element.find('"', src + 6);
            element.erase(src, close == std::string::npos ? std::string::npos : close + 1 - src);
        }
        images.push_back({attribute(element, "width"), attribute(element, "data-decoded-width")});
    }
    return images;
}

void requireBrowser() {
    if (!chromium().empty()) return;
    if (std::getenv("HUSHMARK_REQUIRE_BROWSER") != nullptr) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed (scripts/setup --all installs it)";
}

// Loads the page in the browser: every picture must decode to the width the page gives it. The
// screenshot is kept in the build folder.
void checkInBrowser(const std::string& report, std::size_t pictures, const std::string& screenshotName) {
    const RunResult dom = browse(report, {"--dump-dom"});
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::vector<Image> images = imagesOf(dom.out);
    ASSERT_EQ(images.size(), pictures) << dom.out.substr(0, 2000);
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_GT(images[i].width, 0) << "image " << i;
        EXPECT_EQ(images[i].decoded, images[i].width) << "image " << i << " did not decode";
    }
    const std::string artefacts = std::string(HUSHMARK_BUILD_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    const std::string screenshot = artefacts + "/" + screenshotName;
    std::filesystem::remove(screenshot);
    const RunResult shot = browse(report, {"--window-size=1150,2200", "--screenshot=" + screenshot});
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(std::filesystem::file_size(screenshot), 10000u);
}

// One page for the whole run, loaded by a real browser: every picture decodes to the width the
// page gives it, the failed file has its part, nothing is fetched from elsewhere. The screenshot
// stays in the build folder.
TEST(RunReport, LoadsInABrowserWithEveryPicture) {
    requireBrowser();
    if (HasFatalFailure() || IsSkipped()) return;
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    const std::string stereo = dir / "take <1> & \"2\".wav";
    const std::string mono = dir / "no-noise.flac";
    writeSound(stereo, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(4 * kRate, 2, kRate, 8));
    writeSound(mono, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate, 9));
    std::ofstream(dir / "broken.wav") << "not audio";
    const std::string report = dir / "report.html";
    const RunResult run = withFake({"denoise", stereo, mono, dir / "broken.wav", "--output-dir", dir / "out", "--report", report},
                                   "alternate");
    ASSERT_EQ(run.status, 1) << run.err;
    const std::string page = readText(report);
    EXPECT_NE(page.find("take &lt;1&gt; &amp; &quot;2&quot;.wav"), std::string::npos);  // names escaped
    EXPECT_NE(page.find("broken.wav"), std::string::npos);
    EXPECT_EQ(page.find("://"), std::string::npos) << "the page must not refer to anything outside itself";

    // Stereo: a spectrogram picture and a profile per channel; the mono file without noise: its
    // spectrogram picture only; the failed file: none.
    checkInBrowser(report, 5, "report-stand-in.png");
}

// The same with the real plug-in: a file in which one channel has no noise, and one cleaned.
TEST(RunReport, RealPluginReportLoadsInABrowser) {
    requireBrowser();
    if (HasFatalFailure() || IsSkipped()) return;
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    writeSound(dir / "one-channel.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, kRate, oneChannelWithoutNoise(2 * kRate));
    writeSound(dir / "both.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(3 * kRate, 2, kRate, 12));
    const std::string report = dir / "report.html";
    const RunResult run = hushmark(std::vector<std::string>{"denoise", dir / "one-channel.wav", dir / "both.wav", "--output-dir",
                                                            dir / "out", "--threshold", "3", "--report", report} + kQuick);
    ASSERT_EQ(run.status, 3) << run.err;
    checkInBrowser(report, 7, "report.png");
}

// A dry run cleans, reports and writes no audio: it needs no destination, and the folder holds
// nothing new but the report.
TEST(RunReport, DryRunWritesOnlyTheReport) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
    const auto before = snapshot(dir.path());
    const RunResult run = withFake({"denoise", input, "-n", "--report", dir / "r.html", "--json"}, "alternate");
    ASSERT_EQ(run.status, 0) << run.err;
    auto after = snapshot(dir.path());
    ASSERT_EQ(after.count("r.html"), 1u);
    after.erase("r.html");
    EXPECT_EQ(after, before);
    EXPECT_NE(run.err.find(input + " (dry run, nothing written)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("taken as noise"), std::string::npos) << run.err;  // the run happened all the same
    const json line = json::parse(run.out);
    EXPECT_TRUE(line.at("output").is_null());
    EXPECT_EQ(line.at("dry_run"), true);
    EXPECT_EQ(imagesOf(readText(dir / "r.html")).size(), 4u);
}

// File names are bytes, and one from another system's encoding is not UTF-8; the page declares
// UTF-8, so each byte sequence that is not a character shows as one U+FFFD for its longest start
// of a character (as browsers count them), and the characters around it stay as they are.
TEST(RunReport, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    ScratchFolder dir;
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"latin1 caf\xE9", "latin1 caf" + fffd},
        {"cut short \xE2\x82 end", "cut short " + fffd + " end"},                      // a three-byte character cut after two
        {"overlong \xC0\xAF", "overlong " + fffd + fffd},                                // no character starts with C0
        {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},                  // not a character at all
        {"beyond \xF4\x90\x80\x80", "beyond " + fffd + fffd + fffd + fffd},            // past U+10FFFF
        {"kept caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "kept caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},  // é € and a clef
    };
    std::vector<std::string> arguments = {"denoise", "-n", "--report", dir / "r.html"};
    for (const Case& c : cases) {
        const std::string input = dir / (c.name + ".wav");
        writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate));
        arguments.push_back(input);
    }
    const RunResult run = withFake(arguments, "alternate");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = readText(dir / "r.html");
    for (const Case& c : cases) {
        EXPECT_NE(page.find("<h2>" + dir.path().string() + "/" + c.shown + ".wav</h2>"), std::string::npos) << c.shown;
    }
    for (const char* raw : {"\xE9.wav", "\xE2\x82 ", "\xC0", "\xED\xA0", "\xF4\x90"}) {
        EXPECT_EQ(page.find(raw), std::string::npos) << "a byte that is not UTF-8 reached the page";
    }
}

// The page is written while the files are cleaned: with several at once, the parts still follow
// the order of the inputs (the first and longest file finishes last), and the tally closes it.
TEST(RunReport, PartsFollowTheOrderOfTheInputs) {
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> inputs;
    for (int k = 0; k < 4; ++k) {
        inputs.push_back(dir / ("file" + std::to_string(k) + ".wav"));
        const std::size_t frames = static_cast<std::size_t>(k == 0 ? 20 * kRate : kRate);
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(frames, 1, kRate, 20 + k));
    }
    const RunResult run = withFake(std::vector<std::string>{"denoise", "--output-dir", dir / "out", "--jobs", "3", "--report",
                                                            dir / "r.html"} + inputs,
                                   "alternate");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = readText(dir / "r.html");
    std::size_t at = 0;
    for (const auto& input : inputs) {
        const auto heading = page.find("<h2>" + input + "</h2>", at);
        ASSERT_NE(heading, std::string::npos) << input << " missing or out of order";
        at = heading;
    }
    EXPECT_NE(page.find("<p class=\"tally\">4 files: 4 cleaned, 0 unchanged (no noise found), 0 failed</p>", at),
              std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

// The report is checked before any file is cleaned: an existing one needs --force, and even with
// it the report never replaces an audio file of the run.
TEST(RunReport, RefusesADestinationBeforeAnyWork) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate));
    std::ofstream(dir / "old.html") << "keep";
    const RunResult existing = withFake({"denoise", input, "-o", dir / "out.wav", "--report", dir / "old.html"}, "alternate");
    EXPECT_EQ(existing.status, 1);
    EXPECT_NE(existing.err.find("already exists (use --force to replace it)"), std::string::npos) << existing.err;
    EXPECT_EQ(readText(dir / "old.html"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));

    const RunResult overInput = withFake({"denoise", input, "-o", dir / "out.wav", "--force", "--report", input}, "alternate");
    EXPECT_EQ(overInput.status, 1);
    EXPECT_NE(overInput.err.find("the report would replace an audio file of this run"), std::string::npos) << overInput.err;
    EXPECT_EQ(readSound(input).info.frames, kRate);

    const RunResult forced = withFake({"denoise", input, "-o", dir / "out.wav", "--force", "--report", dir / "old.html"}, "alternate");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(readText(dir / "old.html").find("<!DOCTYPE html>"), std::string::npos);
}

// Levels past any that a picture can show: a float file far beyond full scale, whose powers
// overflow a float, cleaned by a plug-in whose profile holds the largest float. The pictures'
// scales stay finite: the run ends and the page is whole.
TEST(RunReport, LevelsBeyondAnyScaleStillMakeAPage) {
    ScratchFolder dir;
    const std::string input = dir / "loud.wav";
    std::vector<float> samples = burstsUnderNoise(2 * kRate, 1, kRate, 31);
    for (float& x : samples) x *= 1e30f;
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, samples);
    const RunResult run = withFake({"denoise", input, "-o", dir / "out.wav", "--report", dir / "r.html"}, "loud-profile");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string page = readText(dir / "r.html");
    EXPECT_EQ(imagesOf(page).size(), 2u);  // the spectrograms and the profile
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

}  // namespace
}  // namespace hushmark::test
