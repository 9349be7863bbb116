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
                         ::testing::Values(FaultCase{"no-start", "never asked to start"},
                                           FaultCase{"read-beyond", "outside the file"},
                                           FaultCase{"out-of-order", "blocks out of order"},
                                           FaultCase{"short", "delivered 16384 of 20000 frames"},
                                           FaultCase{"nan", "not a finite number) at frame 0, channel 1"},
                                           FaultCase{"refuse", "fake: parameters refused"}),
                         [](const auto& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A float file with a NaN in it: the error names the input and the sample, not the plug-in.
TEST(DamagedInput, NotANumberInTheInputIsReportedAsTheInputsFault) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    std::vector<float> samples = burstsUnderNoise(20000, 2, kRate);
    samples[2 * 12345 + 1] = std::numeric_limits<float>::quiet_NaN();
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, kRate, samples);
    const auto before = snapshot(dir.path());
    const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("'" + input + "': the file holds an invalid sample (not a finite number) at frame 12345, channel 2"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

}  // namespace
}  // namespace hushmark::test
