// The host's side of the offline protocol against a stand-in plug-in whose result is known
// exactly (input times 0.5), and against the faults a plug-in could commit: the host must read and
// write exactly what is asked, in frames, and refuse anything it cannot serve, leaving every file
// as it was.
#include <gtest/gtest.h>

#include <limits>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

struct ProtocolCase {
    const char* name;
    const char* mode;
    int channels;
    std::size_t frames;
    std::vector<std::string> options;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class HostProtocol : public ::testing::TestWithParam<ProtocolCase> {};

// Float WAV in and out, so the oracle is exact: every output sample is 0.5 times the input sample
// of the same frame and channel. Lengths not a multiple of the 8192-frame block, reads that step
// back after every block, several channels, and both modes (new file and replace).
TEST_P(HostProtocol, DeliversExactlyWhatThePluginWrote) {
    const ProtocolCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / "out.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.channels, kRate, burstsUnderNoise(c.frames, c.channels, kRate));
    std::vector<std::string> args = {"denoise", input, "--plugin", HUSHMARK_FAKE_PLUGIN};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const bool inPlace = std::find(c.options.begin(), c.options.end(), "--in-place") != c.options.end();
    if (!inPlace) args.insert(args.end(), {"-o", output});
    const Sound in = readSound(input);
    const RunResult run = hushmark(args, {{"HUSHMARK_FAKE_MODE", c.mode}});
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound out = readSound(inPlace ? input : output);
    ASSERT_EQ(out.info.frames, in.info.frames);
    ASSERT_EQ(out.info.channels, in.info.channels);
    for (std::size_t i = 0; i < in.frames(); ++i) {
        for (std::size_t ch = 0; ch < in.channels(); ++ch) {
            ASSERT_EQ(out.at(i, ch), 0.5f * in.at(i, ch)) << "frame " << i << ", channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, HostProtocol,
                         ::testing::Values(ProtocolCase{"Mono", "half", 1, 20000, {}},
                                           ProtocolCase{"ThreeChannels", "half", 3, 3 * 8192 + 17, {}},
                                           ProtocolCase{"SixChannels", "half", 6, 8192 * 2, {}},
                                           ProtocolCase{"ShorterThanABlock", "half", 2, 100, {}},
                                           ProtocolCase{"ReplaceMode", "replace", 2, 30000, {"--in-place"}},
                                           // Reads and writes interleaved, with a stretch read
                                           // again from the start half-way through.
                                           ProtocolCase{"InterleavedMono", "interleave", 1, 100000, {}},
                                           ProtocolCase{"InterleavedStereo", "interleave", 2, 5 * 8192 + 3, {}},
                                           ProtocolCase{"InterleavedSixChannels", "interleave", 6, 40000, {}},
                                           // Every block written once more: the last write of a
                                           // block is the one that counts.
                                           ProtocolCase{"BlockWrittenTwice", "twice", 2, 30000, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lossy file decodes to the same samples however often the plug-in reads a stretch of it: the
// stand-in reads the first blocks again half-way through and fails the run if they differ from the
// first reading (libsndfile's MP3 reader, sent back to the start, may decode samples a unit or two
// in the last place apart). The result is then exactly 0.5 times the file decoded once.
TEST(HostProtocol, AStretchOfALossyFileReadAgainGivesTheSamplesOfTheFirstReading) {
    struct Case {
        const char* name;
        int format;
        int channels;
        double seconds;
    };
    constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    const Case cases[] = {{"short.mp3", kMp3, 1, 1.0}, {"take.mp3", kMp3, 1, 5.0},
                          {"long.mp3", kMp3, 1, 30.0}, {"stereo.mp3", kMp3, 2, 5.0},
                          {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 5.0}};
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / c.name;
        const std::string output = dir / "out.wav";
        const auto frames = static_cast<std::size_t>(c.seconds * kRate);
        writeSound(input, c.format, c.channels, kRate, burstsUnderNoise(frames, c.channels, kRate));
        const RunResult run = hushmark({"denoise", input, "-o", output, "--float", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                       {{"HUSHMARK_FAKE_MODE", "interleave"}});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const Sound in = readSound(input);
        const Sound out = readSound(output);
        ASSERT_EQ(out.samples.size(), in.samples.size()) << c.name;
        std::size_t differing = 0;
        for (std::size_t k = 0; k < in.samples.size(); ++k) differing += out.samples[k] != 0.5f * in.samples[k];
        EXPECT_EQ(differing, 0u) << c.name;
    }
}

struct FaultCase {
    const char* mode;
    std::string message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.mode; }

class HostProtocolFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HostProtocolFaults, AreRefusedAndChangeNothing) {
    const FaultCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(20000, 2, kRate));
    const auto before = snapshot(dir.path());
    const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                   {{"HUSHMARK_FAKE_MODE", c.mode}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

INSTANTIATE_TEST_SUITE_P(All, HostProtocolFaults,
                         ::testing::Values(FaultCase{"no-start", "never asked to start offline work)\n"},
                                           FaultCase{"live-only", "never asked to start offline work); it is not an offline effect"},
                                           FaultCase{"read-beyond", "outside the file"},
                                           FaultCase{"out-of-order", "blocks out of order"},
                                           FaultCase{"short", "delivered 16384 of 20000 frames"},
                                           FaultCase{"nan", "the plug-in produced an invalid sample (not a number) at frame 0 in the left channel"},
                                           FaultCase{"refuse", "fake: parameters refused"}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct DamageCase {
    const char* name;
    int format;
    double value;        // written at frame 12345 of channel `index` (from 0)
    const char* message;
    int channels = 2;    // 6: a 5.1 WAVEX file with its channel map
    int index = 1;
    const char* channel = "the right channel";
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedInput : public ::testing::TestWithParam<DamageCase> {};

// A sample that reads as no finite float: the error names the input, the place and what the
// sample is, not the plug-in. A double of 1e300 is a finite number the floats cannot hold.
TEST_P(DamagedInput, IsReportedAsTheInputsFault) {
    const DamageCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::vector<float> noise = burstsUnderNoise(20000, c.channels, kRate);
    std::vector<double> samples(noise.begin(), noise.end());
    samples[static_cast<std::size_t>(c.channels * 12345 + c.index)] = c.value;
    SF_INFO info{};
    info.format = c.format;
    info.channels = c.channels;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    if (c.channels == 6) {
        int map[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                     SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        ASSERT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
    }
    ASSERT_EQ(sf_writef_double(file, samples.data(), 20000), 20000);
    ASSERT_EQ(sf_close(file), 0);
    const auto before = snapshot(dir.path());
    const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("'" + input + "': the file holds " + c.message + " at frame 12345 in " + c.channel),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

INSTANTIATE_TEST_SUITE_P(
    All, DamagedInput,
    ::testing::Values(
        DamageCase{"NotANumber", SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::numeric_limits<double>::quiet_NaN(),
                   "an invalid sample (not a number)"},
        DamageCase{"Infinity", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -std::numeric_limits<double>::infinity(),
                   "an invalid sample (-infinity)"},
        DamageCase{"DoubleBeyondFloats", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1e300, "a sample of 1e+300"},
        // Channel 4 (from 1) of a 5.1 file goes by its speaker.
        DamageCase{"NamedBySpeaker", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, std::numeric_limits<double>::quiet_NaN(),
                   "an invalid sample (not a number)", 6, 3, "the LFE channel"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plug-in that declares fewer parameters than Hushmark's five is only handed those it declares:
// an index past numParams is outside its contract. The stand-in fails the run, with a reason, on
// any parameter set beyond the ones it declares.
TEST(HostProtocolParameters, OnlyTheDeclaredOnesAreSet) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, burstsUnderNoise(20000, 2, kRate));
    for (const char* declared : {"5", "2", "0"}) {
        const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav", "-f", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                       {{"HUSHMARK_FAKE_PARAMETERS", declared}});
        EXPECT_EQ(run.status, 0) << declared << " parameters: " << run.err;
    }
}

}  // namespace
}  // namespace hushmark::test
