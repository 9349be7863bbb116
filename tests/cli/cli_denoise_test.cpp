// `hushmark denoise` end to end: real files in every sample format and channel count, through the
// built program and the built plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;
// Smaller frames and segments than the defaults keep the suite quick and give a 2 s file five
// frames, so that the 960-sample step back between frames is on the path.
const std::vector<std::string> kQuick = {"--frame-length", "24000", "--segment-length", "2400",
                                         "--segment-overlap", "800"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames well inside the pauses and bursts of burstsUnderNoise (0.25 s each, pause first), one
// segment (50 ms) away from every edge, where the cleaning has settled.
bool inPause(std::size_t frame) {
    const double t = std::fmod(static_cast<double>(frame) / kRate, 0.5);
    return t > 0.06 && t < 0.19;
}
bool inBurst(std::size_t frame) {
    const double t = std::fmod(static_cast<double>(frame) / kRate, 0.5);
    return t > 0.31 && t < 0.44;
}

struct ChannelFigures {
    double pauseInDb, pauseOutDb, burstChangeDb, burstCorrelation;
};

ChannelFigures figures(const Sound& in, const Sound& out, std::size_t ch) {
    double pin = 0, pout = 0, bin = 0, bout = 0, cross = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.frames(); ++i) {
        const double x = in.at(i, ch), y = out.at(i, ch);
        if (inPause(i)) {
            pin += x * x;
            pout += y * y;
            ++n;
        } else if (inBurst(i)) {
            bin += x * x;
            bout += y * y;
            cross += x * y;
        }
    }
    auto db = [](double p) { return 10.0 * std::log10(std::max(p, 1e-30)); };
    return {db(pin / n), db(pout / n), db(bout) - db(bin), cross / std::sqrt(bin * bout)};
}

struct FormatCase {
    const char* name;
    int format;
    const char* extension;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"wav16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "wav"},
    {"wav24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "wav"},
    {"wavfloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "wav"},
    {"flac16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac"},
    {"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "flac"},
    {"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "aiff"},
};

class DenoiseFormats : public ::testing::TestWithParam<std::tuple<FormatCase, int>> {};

// Every format keeps its format, sample format, rate, length, channel count and text fields, and
// every channel is cleaned on its own: quieter in the pauses, its own burst kept at its level.
// A channel mix-up (items read as frames, channels swapped) fails the correlation with the
// channel's own input, since each channel carries a different pitch.
TEST_P(DenoiseFormats, KeepsTheFileAndCleansEveryChannel) {
    const auto& [format, channels] = GetParam();
    ScratchFolder dir;
    const std::string input = dir / (std::string("in.") + format.extension);
    const std::string output = dir / (std::string("out.") + format.extension);
    const std::map<int, std::string> tags = {
        {SF_STR_TITLE, "Test take"}, {SF_STR_ARTIST, "Hushmark tests"}, {SF_STR_COMMENT, "noisy"}};
    writeSound(input, format.format, channels, kRate, burstsUnderNoise(2 * kRate, channels, kRate), tags);

    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", output} + kQuick);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // the summary goes to standard error
    EXPECT_NE(run.err.find(input + " -> " + output), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("unchanged"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    const Sound in = readSound(input);
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.format, in.info.format);
    EXPECT_EQ(out.info.samplerate, in.info.samplerate);
    EXPECT_EQ(out.info.channels, in.info.channels);
    EXPECT_EQ(out.info.frames, in.info.frames);
    for (const auto& [field, text] : tags) EXPECT_EQ(out.strings.count(field) ? out.strings.at(field) : "", text) << "text field " << field;
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t ch = 0; ch < in.channels(); ++ch) {
        const ChannelFigures f = figures(in, out, ch);
        EXPECT_LT(f.pauseOutDb, f.pauseInDb - 10.0) << "channel " << ch;
        EXPECT_NEAR(f.burstChangeDb, 0.0, 1.0) << "channel " << ch;
        EXPECT_GT(f.burstCorrelation, 0.99) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(All, DenoiseFormats, ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::Values(1, 2, 3, 6)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "ch";
                         });

// Formats libsndfile reads but cannot seek in (telephone and tracker codecs): the program goes back
// in them by decoding again from the start. The result, written as floats, must be the one the same
// decoded samples give from a float WAV, with one thread and with several (whose frames are read
// out of order), at `auto` (which reads the file twice), at a fixed threshold, and at one that
// finds nothing (the file is then copied from its start).
struct UnseekableCase {
    const char* name;
    int format;
    const char* extension;
};

void PrintTo(const UnseekableCase& c, std::ostream* os) { *os << c.name; }

class DenoiseUnseekable : public ::testing::TestWithParam<std::tuple<UnseekableCase, const char*>> {};

TEST_P(DenoiseUnseekable, CleansAsTheDecodedSamples) {
    const auto& [format, threshold] = GetParam();
    constexpr int kPhoneRate = 8000;
    ScratchFolder dir;
    const std::string coded = dir / (std::string("phone.") + format.extension);
    writeSound(coded, format.format, 1, kPhoneRate, burstsUnderNoise(8 * kPhoneRate, 1, kPhoneRate));
    const Sound decoded = readSound(coded);
    const std::string plain = dir / "plain.wav";
    writeSound(plain, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kPhoneRate, decoded.samples);
    const std::vector<std::string> small = {"--frame-length", "6000", "--segment-length", "400", "--segment-overlap",
                                            "133", "--float", "--threshold", threshold};

    const RunResult reference = hushmark(std::vector<std::string>{"denoise", plain, "-o", dir / "plain-out.wav"} + small);
    const bool findsNothing = std::string(threshold) == "40";
    ASSERT_EQ(reference.status, findsNothing ? 3 : 0) << reference.err;
    const Sound expected = readSound(dir / "plain-out.wav");
    ASSERT_EQ(expected.samples == decoded.samples, findsNothing) << "the fixture must be cleaned, but not at 40 dB";
    for (const char* threads : {"1", "3"}) {
        const std::string output = dir / (std::string("out-") + threads + ".wav");
        const RunResult run = hushmark(std::vector<std::string>{"denoise", coded, "-o", output, "--threads", threads} + small);
        ASSERT_EQ(run.status, reference.status) << threads << " threads: " << run.err;
        EXPECT_EQ(readSound(output).samples, expected.samples) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, DenoiseUnseekable,
    ::testing::Combine(::testing::Values(UnseekableCase{"WavGsm610", SF_FORMAT_WAV | SF_FORMAT_GSM610, "wav"},
                                         UnseekableCase{"WavG721", SF_FORMAT_WAV | SF_FORMAT_G721_32, "wav"},
                                         UnseekableCase{"WavNmsAdpcm", SF_FORMAT_WAV | SF_FORMAT_NMS_ADPCM_32, "wav"},
                                         UnseekableCase{"AuG723", SF_FORMAT_AU | SF_FORMAT_G723_24, "au"},
                                         UnseekableCase{"AiffDwvw16", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, "aiff"},
                                         UnseekableCase{"W64Gsm610", SF_FORMAT_W64 | SF_FORMAT_GSM610, "w64"}),
                       ::testing::Values("auto", "5", "40")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_at_" + std::get<1>(info.param); });

// A lossy format is decoded and encoded again in the same format. (Its decoded hiss has lost the
// top of its band, which the detector does not take for noise at the default threshold in every
// channel, so only the file itself is checked here; the run exits 3 when a channel is unchanged.)
TEST(Denoise, OggVorbisKeepsItsFormat) {
    ScratchFolder dir;
    const std::string input = dir / "in.ogg";
    const std::string output = dir / "out.ogg";
    writeSound(input, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, kRate, burstsUnderNoise(kRate, 2, kRate),
               {{SF_STR_TITLE, "Vorbis take"}});
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", output} + kQuick);
    ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.format, in.info.format);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.samplerate, kRate);
    EXPECT_EQ(out.info.frames, in.info.frames);
    EXPECT_EQ(out.strings.count(SF_STR_TITLE) ? out.strings.at(SF_STR_TITLE) : "", "Vorbis take");
}

struct ContainerCase {
    const char* name;
    int input;
    const char* output;  // output file name
    std::vector<std::string> options;
    int expected;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class DenoiseContainer : public ::testing::TestWithParam<ContainerCase> {};

// The output's container follows its file name when that names another one (or --type), keeping
// the sample format where the new container holds it; --float asks for float samples.
TEST_P(DenoiseContainer, FollowsTheOutputName) {
    const ContainerCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, c.input, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", dir / c.output} + c.options + kQuick);
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound out = readSound(dir / c.output);
    EXPECT_EQ(out.info.format, c.expected) << std::hex << out.info.format;
    EXPECT_EQ(out.info.frames, kRate / 2);
}

INSTANTIATE_TEST_SUITE_P(
    All, DenoiseContainer,
    ::testing::Values(
        ContainerCase{"Wav16ToFlac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        ContainerCase{"WavFloatToFlac", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.FLAC", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        ContainerCase{"Flac24ToWav", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.wav", {}, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        ContainerCase{"TypeOverTheName", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.take1", {"--type", "w64"}, SF_FORMAT_W64 | SF_FORMAT_PCM_16},
        ContainerCase{"ULawIntoAiff", SF_FORMAT_WAV | SF_FORMAT_ULAW, "out.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_ULAW},
        ContainerCase{"FloatSamples", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", {"--float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        ContainerCase{"Aiff24ToWavFloat", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "out.wav", {"--float"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT}),
    [](const auto& info) { return std::string(info.param.name); });

// In place, a file keeps its container whatever its name says.
TEST(Denoise, InPlaceKeepsTheContainerOfAMisnamedFile) {
    ScratchFolder dir;
    const std::string input = dir / "really-aiff.wav";
    writeSound(input, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate / 2, 1, kRate));
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "--in-place"} + kQuick);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(input).info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
}

TEST(Denoise, NewFileAndInPlaceGiveTheSameSamples) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string copy = dir / "copy.wav";
    const std::string output = dir / "out.wav";
    const auto samples = burstsUnderNoise(2 * kRate, 2, kRate, 7);
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, samples);
    writeSound(copy, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, samples);
    ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);

    const RunResult newFile = hushmark(std::vector<std::string>{"denoise", input, "-o", output} + kQuick);
    ASSERT_EQ(newFile.status, 0) << newFile.err;
    const RunResult inPlace = hushmark(std::vector<std::string>{"denoise", copy, "--in-place"} + kQuick);
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_NE(inPlace.err.find(copy + " (in place)"), std::string::npos) << inPlace.err;

    const Sound a = readSound(output);
    const Sound b = readSound(copy);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (std::size_t k = 0; k < a.samples.size(); ++k) {
        ASSERT_EQ(a.samples[k], b.samples[k]) << "sample " << k;
    }
    EXPECT_NE(readSound(input).samples, b.samples) << "the in-place run changed nothing";
    struct stat status {};
    ASSERT_EQ(::stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "a replaced input keeps its permissions";
    // Nothing but the three files: no temporary file is left behind.
    EXPECT_EQ(snapshot(dir.path()).size(), 3u);
}

struct ResidualCase {
    const char* name;
    int format;
    double tolerance;
};

void PrintTo(const ResidualCase& c, std::ostream* os) { *os << c.name; }

class DenoiseResidual : public ::testing::TestWithParam<ResidualCase> {};

// The residual is what was removed: input minus output. In float files both are the program's
// exact float values, so the difference is exact. In 16-bit files the output and the residual
// are each rounded to the 1/32768 grid; the input lies on it, so the two roundings of the same
// difference differ by at most one step.
TEST_P(DenoiseResidual, IsInputMinusOutput) {
    const ResidualCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    const std::string residual = dir / "removed.wav";
    writeSound(input, c.format, 2, kRate, burstsUnderNoise(kRate * 3 / 2, 2, kRate, 3));
    const RunResult run =
        hushmark(std::vector<std::string>{"denoise", input, "-o", output, "--residual", residual} + kQuick);
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    const Sound removed = readSound(residual);
    EXPECT_EQ(removed.info.format, in.info.format);
    ASSERT_EQ(removed.samples.size(), in.samples.size());
    double removedPower = 0.0;
    for (std::size_t k = 0; k < in.samples.size(); ++k) {
        ASSERT_NEAR(removed.samples[k], in.samples[k] - out.samples[k], c.tolerance) << "sample " << k;
        removedPower += static_cast<double>(removed.samples[k]) * removed.samples[k];
    }
    EXPECT_GT(removedPower, 0.0) << "nothing was removed";
}

INSTANTIATE_TEST_SUITE_P(All, DenoiseResidual,
                         ::testing::Values(ResidualCase{"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.0},
                                           ResidualCase{"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Denoise, FileShorterThanOneSegment) {
    // 3000 frames: shorter than the default segment (4800) and frame (96000); default parameters.
    // One segment per frame gives the detector nothing to compare: no noise is found, and the
    // file is written unchanged (exit status 3).
    ScratchFolder dir;
    const std::string input = dir / "short.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, kRate, burstsUnderNoise(3000, 2, kRate));
    const RunResult run = hushmark({"denoise", input, "-o", output});
    ASSERT_EQ(run.status, 3) << run.err;
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.frames, 3000);
    for (std::size_t k = 0; k < out.samples.size(); ++k) ASSERT_TRUE(std::isfinite(out.samples[k])) << k;
}

TEST(Denoise, EmptyFileGivesAnEmptyFileOfTheSameFormat) {
    ScratchFolder dir;
    const std::string input = dir / "empty.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, {});
    const RunResult run = hushmark({"denoise", input, "-o", output});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("holds no audio"), std::string::npos) << run.err;
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.frames, 0);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.samplerate, 44100);
    EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

// Three files at once, one effect instance each, give exactly what three separate runs give.
TEST(Denoise, JobsInParallelMatchSeparateRuns) {
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "par");
    std::vector<std::string> inputs;
    for (int k = 0; k < 3; ++k) {
        inputs.push_back(dir / ("in" + std::to_string(k) + ".wav"));
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1 + k, kRate,
                   burstsUnderNoise(kRate, 1 + k, kRate, 11 + static_cast<std::uint64_t>(k)));
    }
    const RunResult parallel =
        hushmark(std::vector<std::string>{"denoise", "--jobs", "3", "--output-dir", dir / "par"} + inputs + kQuick);
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    for (int k = 0; k < 3; ++k) {
        const std::string single = dir / ("single" + std::to_string(k) + ".wav");
        const RunResult run = hushmark(std::vector<std::string>{"denoise", inputs[static_cast<std::size_t>(k)], "-o", single} + kQuick);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readSound(dir / ("par/in" + std::to_string(k) + ".wav")).samples, readSound(single).samples)
            << "file " << k;
    }
}

// The plug-in's threads change nothing but the time: a stereo and a 6-channel file give the same
// samples and the same figures (the JSON line, less its wall time) with one thread, with two,
// three and eight, with the machine's cores, and with files and threads sharing the cores.
TEST(Denoise, EveryThreadCountGivesTheSameResult) {
    ScratchFolder dir;
    std::vector<std::string> inputs;
    for (const int channels : {2, 6}) {
        inputs.push_back(dir / ("in" + std::to_string(channels) + ".wav"));
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, channels, kRate,
                   burstsUnderNoise(4 * kRate, channels, kRate, 21 + static_cast<std::uint64_t>(channels)));
    }
    const auto figuresOf = [](const std::string& out) {
        std::vector<nlohmann::json> lines;
        std::istringstream stream(out);
        for (std::string line; std::getline(stream, line);) {
            nlohmann::json value = nlohmann::json::parse(line);
            value.erase("wall_seconds");
            value.erase("output");
            lines.push_back(std::move(value));
        }
        // With --jobs the files' lines come in the order the files finish.
        std::sort(lines.begin(), lines.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            return a.at("input").get<std::string>() < b.at("input").get<std::string>();
        });
        return lines;
    };
    const auto runWith = [&](const std::vector<std::string>& threads, const std::string& folder) {
        std::filesystem::create_directory(dir / folder);
        const RunResult run = hushmark(std::vector<std::string>{"denoise", "--json", "--output-dir", dir / folder} +
                                       inputs + kQuick + threads);
        EXPECT_EQ(run.status, 0) << run.err;
        return figuresOf(run.out);
    };
    const auto single = runWith({"--threads", "1"}, "one");
    ASSERT_EQ(single.size(), 2u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> others = {
        {"two", {"--threads", "2"}}, {"three", {"--threads", "3"}}, {"eight", {"--threads", "8"}},
        {"cores", {}},               {"jobs", {"--jobs", "2"}},     {"jobsAndThreads", {"--jobs", "2", "--threads", "3"}}};
    for (const auto& [folder, threads] : others) {
        EXPECT_EQ(runWith(threads, folder), single) << folder;
        for (const std::string& input : inputs) {
            const std::string name = std::filesystem::path(input).filename();
            EXPECT_EQ(readSound(dir / (folder + "/" + name)).samples, readSound(dir / ("one/" + name)).samples)
                << folder << " " << name;
        }
    }
}

// A channel of digital silence has no noise to find and nothing to clean: the summary says so, it
// is not a channel to try again at a lower threshold, and it does not make the exit status 3. A
// file of nothing else is unchanged, as an empty one is, and counted apart from files without noise.
TEST(Denoise, DigitalSilenceIsNothingToClean) {
    ScratchFolder dir;
    auto stereo = burstsUnderNoise(3 * kRate, 2, kRate, 12);
    for (std::size_t i = 1; i < stereo.size(); i += 2) stereo[i] = 0.0f;  // the right channel
    writeSound(dir / "right-silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, stereo);
    writeSound(dir / "silent.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, std::vector<float>(kRate, 0.0f));
    std::filesystem::create_directory(dir / "out");
    const RunResult run = hushmark(std::vector<std::string>{"denoise", dir / "right-silent.wav", dir / "silent.wav",
                                                            "--output-dir", dir / "out", "--json"} + kQuick);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("  right: digital silence throughout, nothing to clean"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  mono: digital silence throughout, nothing to clean"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("try a lower --threshold"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("2 files: 1 cleaned, 0 unchanged (no noise found), 1 silent (nothing to clean), 0 failed"),
              std::string::npos)
        << run.err;
    std::map<std::string, nlohmann::json> byName;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json value = nlohmann::json::parse(line);
        byName[std::filesystem::path(value.at("input").get<std::string>()).filename()] = value;
    }
    ASSERT_EQ(byName.size(), 2u) << run.out;
    const nlohmann::json& stereoLine = byName.at("right-silent.wav");
    EXPECT_EQ(stereoLine.at("status"), "cleaned");
    const nlohmann::json& left = stereoLine.at("channel_figures").at(0);
    const nlohmann::json& right = stereoLine.at("channel_figures").at(1);
    EXPECT_EQ(left.at("silent"), false);
    EXPECT_EQ(left.at("changed"), true);
    EXPECT_EQ(right.at("silent"), true);
    EXPECT_EQ(right.at("no_noise_found"), false);
    EXPECT_EQ(right.at("changed"), false);
    EXPECT_EQ(byName.at("silent.wav").at("status"), "unchanged");
    EXPECT_EQ(byName.at("silent.wav").at("reason"), "digital silence throughout, nothing to clean");
    EXPECT_EQ(byName.at("silent.wav").at("channel_figures").at(0).at("silent"), true);
    EXPECT_EQ(readSound(dir / "out/silent.wav").samples, std::vector<float>(kRate, 0.0f));
    // Quiet, such a file is no cause for a warning, as a file without noise is.
    const RunResult quiet = hushmark({"-q", "denoise", dir / "silent.wav", "-o", dir / "quiet.wav"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

// Integer output clips instead of wrapping, and the summary counts exactly the samples that the
// float result has beyond what 16 bits hold (rounded beyond [-32768, 32767] steps).
TEST(Denoise, ClippedSamplesAreClippedAndCounted) {
    ScratchFolder dir;
    const std::string input = dir / "loud.wav";
    // Full-scale square bursts under noise: removing the noise makes the edges ring past full scale.
    auto samples = burstsUnderNoise(kRate, 1, kRate, 5);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (inBurst(i) || std::fmod(static_cast<double>(i) / kRate, 0.5) >= 0.25) {
            const double square = std::sin(2.0 * 3.14159265358979323846 * 110.0 * i / kRate) >= 0.0 ? 1.0 : -1.0;
            samples[i] = static_cast<float>(std::clamp(0.98 * square + samples[i], -1.0, 32767.0 / 32768.0));
        }
    }
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, samples);
    const RunResult asFloat =
        hushmark(std::vector<std::string>{"denoise", input, "-o", dir / "float.wav", "--float"} + kQuick);
    ASSERT_EQ(asFloat.status, 0) << asFloat.err;
    const RunResult as16 = hushmark(std::vector<std::string>{"denoise", input, "-o", dir / "pcm16.wav"} + kQuick);
    ASSERT_EQ(as16.status, 0) << as16.err;

    const Sound f = readSound(dir / "float.wav");
    const Sound i = readSound(dir / "pcm16.wav");
    EXPECT_EQ(f.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    long beyond = 0;
    for (std::size_t k = 0; k < f.samples.size(); ++k) {
        const double steps = static_cast<double>(f.samples[k]) * 32768.0;
        if (steps >= 32767.5 || steps < -32768.5) {
            ++beyond;
            EXPECT_EQ(i.samples[k], steps > 0 ? 32767.0f / 32768.0f : -1.0f) << "sample " << k << " not clipped";
        }
    }
    ASSERT_GT(beyond, 0) << "the test signal no longer drives the output past full scale";
    EXPECT_NE(as16.err.find(", " + std::to_string(beyond) + " samples clipped"), std::string::npos) << as16.err;
}

// A stereo 32-bit WAV of bursts under noise in which every 4800th frame holds the largest and the
// next one the smallest sample (0x7FFFFFFF and 0x80000000) in both channels. The largest reads as
// the float 1 (the nearest float to 1 - 2^-31).
std::vector<std::int32_t> writeFullScaleInt32(const std::string& path) {
    const std::vector<float> samples = burstsUnderNoise(kRate, 2, kRate);
    std::vector<std::int32_t> ints(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) ints[k] = static_cast<std::int32_t>(std::lrint(samples[k] * 2147483648.0));
    for (std::size_t frame = 0; frame + 1 < static_cast<std::size_t>(kRate); frame += 4800) {
        for (std::size_t ch = 0; ch < 2; ++ch) {
            ints[2 * frame + ch] = INT32_MAX;
            ints[2 * (frame + 1) + ch] = INT32_MIN;
        }
    }
    SF_INFO info{};
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    info.channels = 2;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const sf_count_t written = sf_writef_int(file, ints.data(), kRate);
    if (sf_close(file) != 0 || written != kRate) throw std::runtime_error("writing " + path + " failed");
    return ints;
}

std::vector<std::int32_t> int32Samples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    std::vector<std::int32_t> ints(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_int(file, ints.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error("short read of " + path);
    return ints;
}

struct FullScaleCase {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
    float leftGain;  // what the run does to the left channel; the right one comes out unchanged
};

void PrintTo(const FullScaleCase& c, std::ostream* os) { *os << c.name; }

class FullScale32Bit : public ::testing::TestWithParam<FullScaleCase> {};

// In 32 bits the float 1 is how the largest sample reads, and libsndfile writes it back as that
// sample: a channel that comes out unchanged clips nothing. What a run takes beyond full scale
// (above 1 or below -1) is still counted, sample by sample.
TEST_P(FullScale32Bit, OnlySamplesBeyondFullScaleCountAsClipped) {
    const FullScaleCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    const std::vector<std::int32_t> ints = writeFullScaleInt32(input);
    const Sound in = readSound(input);
    ASSERT_EQ(in.at(0, 0), 1.0f) << "the largest sample no longer reads as 1";
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", output, "--json"} + c.options,
                                   c.environment);
    ASSERT_EQ(run.status, 3) << run.err;  // the right channel came out unchanged

    long leftClipped = 0;
    for (std::size_t i = 0; i < in.frames(); ++i) {
        const float y = c.leftGain * in.at(i, 0);
        leftClipped += (y > 1.0f || y < -1.0f) ? 1 : 0;
    }
    const nlohmann::json line = nlohmann::json::parse(run.out);
    EXPECT_EQ(line.at("clipped_samples"), leftClipped);
    EXPECT_EQ(line.at("channel_figures").at(0).at("clipped_samples"), leftClipped);
    EXPECT_EQ(line.at("channel_figures").at(1).at("changed"), false);
    EXPECT_EQ(line.at("channel_figures").at(1).at("clipped_samples"), 0);
    const std::vector<std::int32_t> out = int32Samples(output);
    ASSERT_EQ(out.size(), ints.size());
    for (std::size_t k = 1; k < ints.size(); k += 2) ASSERT_EQ(out[k], ints[k]) << "right channel, frame " << k / 2;
}

INSTANTIATE_TEST_SUITE_P(
    All, FullScale32Bit,
    ::testing::Values(
        // The plug-in finds no noise at this threshold: the file comes out as it went in.
        FullScaleCase{"Unchanged", {"--threshold", "99"}, {}, 1.0f},
        // The stand-in plug-in raises the left channel 3.3 times, far beyond full scale in places.
        FullScaleCase{"LeftRaised",
                      {"--threshold", "5", "--plugin", HUSHMARK_FAKE_PLUGIN},
                      {{"HUSHMARK_FAKE_MODE", "loud"}, {"HUSHMARK_FAKE_ANALYSIS", "no-noise-last"}},
                      3.3f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Denoise, ForceReplacesAnExistingOutput) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate));
    writeSound(output, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, std::vector<float>(100, 0.5f));
    const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", output, "--force"} + kQuick);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(output).info.frames, kRate);
}

// Channel 1: tone bursts 28 dB above the hiss; channel 2: bursts only 10 dB above it, where the
// detector finds no noise-only segment at a threshold of 3 dB and the channel comes out exactly as
// it went in. The summary must say so for that channel, and suggest a lower threshold; with
// --quiet the warning still reaches standard error.
TEST(Denoise, UnchangedChannelIsReported) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::size_t frames = 2 * kRate;
    const auto clean = burstsUnderNoise(frames, 1, kRate, 1);
    std::vector<float> samples(2 * frames);
    TestRandom random(9);
    const double hiss = 0.3 / std::sqrt(2.0) * std::pow(10.0, -10.0 / 20.0);  // 10 dB below the burst RMS
    for (std::size_t i = 0; i < frames; ++i) {
        const bool burst = (i / (kRate / 4)) % 2 == 1;
        samples[2 * i] = clean[i];
        samples[2 * i + 1] = static_cast<float>(
            (burst ? 0.3 * std::sin(2.0 * 3.14159265358979323846 * 330.0 * i / kRate) : 0.0) + hiss * random.gaussian());
    }
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, samples);

    const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav", "--threshold", "3"});
    ASSERT_EQ(run.status, 3) << run.err;  // written, but a channel came out unchanged
    EXPECT_NE(run.err.find("right channel came out unchanged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("try a lower --threshold (now 3 dB)"), std::string::npos) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(dir / "out.wav");
    bool firstChanged = false;
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(out.at(i, 1), in.at(i, 1)) << "frame " << i << " of channel 2";
        firstChanged = firstChanged || out.at(i, 0) != in.at(i, 0);
    }
    EXPECT_TRUE(firstChanged) << "channel 1 should have been cleaned";

    const RunResult quiet = hushmark({"denoise", input, "-o", dir / "quiet.wav", "--threshold", "3", "--quiet"});
    ASSERT_EQ(quiet.status, 3) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_NE(quiet.err.find("warning"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("no noise-only passage was found in the right channel"), std::string::npos) << quiet.err;

    const RunResult lower = hushmark({"denoise", input, "-o", dir / "lower.wav", "--threshold", "-5"});
    ASSERT_EQ(lower.status, 0) << lower.err;
    EXPECT_EQ(lower.err.find("unchanged"), std::string::npos) << lower.err;
}

// The detector compares at least three segments of a frame: at the default lengths (4800 and 1600)
// they take more than 8000 samples. Where no frame holds three, no threshold finds noise, and the
// summary must say what would (not a lower threshold): a shorter segment length for a short file,
// or a longer frame length for frames cut too short; the JSON's reason says the same.
TEST(Denoise, TooShortForTheDetectorIsReported) {
    struct Case {
        const char* name;
        std::size_t frames;
        std::vector<std::string> options;
        const char* said;  // nullptr: an ordinary run, no such message
        const char* advice;
    };
    const Case cases[] = {
        {"one segment", 4800, {}, "mono: too short to find noise in", "try a shorter --segment-length\n"},
        {"three segments but one sample", 8000, {}, "mono: too short to find noise in", "try a shorter --segment-length\n"},
        {"frames shorter than three segments", 2 * kRate, {"--frame-length", "6000"},
         "mono: its frames are too short to find noise in", "try a shorter --segment-length or a longer --frame-length"},
        {"three segments", 8001, {"--threshold", "-100"}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(c.frames, 1, kRate));
        const RunResult run = hushmark(std::vector<std::string>{"denoise", input, "-o", dir / "out.wav", "--json"} + c.options);
        if (c.said == nullptr) {
            EXPECT_EQ(run.err.find("too short"), std::string::npos) << c.name << ": " << run.err;
            continue;
        }
        ASSERT_EQ(run.status, 3) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.advice), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("try a lower --threshold"), std::string::npos) << c.name << ": " << run.err;
        const nlohmann::json line = nlohmann::json::parse(run.out);
        EXPECT_EQ(line["status"], "unchanged") << c.name;
        EXPECT_NE(line["reason"].get<std::string>().find("more than 8000 samples"), std::string::npos) << c.name << ": " << line["reason"];
    }
}

}  // namespace
}  // namespace hushmark::test
