// Pipes: "-" as the input reads standard input whole (a pipe or a redirected file), "-o -"
// writes the result to standard output (the input's type, or --type) with every message on
// standard error, through the shell as users chain tools, SoX among them; /dev/stdout and bash's
// >(cmd) are written into as standard output is; a FIFO is read as a stream and waited on without
// hanging past a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

struct PipeCase {
    const char* name;
    // A shell command: IN, OUT and HUSH stand for the input, the output and the program with the
    // stand-in plug-in.
    const char* command;
    const char* output;  // the output's name
    int input;           // the input's format
    int format;          // the output's format
    double tolerance;    // of a sample against input * 0.5: half a step of the format's grid
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kPcm16Wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

const PipeCase kPipes[] = {
    {"StandardInputFromAPipe", "cat IN | HUSH - -o OUT", "out.wav", kFloatWav, kFloatWav, 0.0},
    {"StandardInputFromAFile", "HUSH - -o OUT < IN", "out.flac", kPcm16Wav, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 65536},
    {"StandardOutput", "HUSH IN -o - > OUT", "out", kFloatWav, kFloatWav, 0.0},
    {"StandardOutputOfAnotherType", "HUSH IN -o - --type caf > OUT", "out", kFloatWav, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0.0},
    {"PipeThrough", "cat IN | HUSH - -o - | cat > OUT", "out", kFloatWav, kFloatWav, 0.0},
    // SoX reads the stream as it comes, without seeking; 16-bit samples pass through it unchanged.
    {"PipeIntoSox", "cat IN | HUSH - -o - | sox -t wav - -t wav OUT", "out.wav", kPcm16Wav, kPcm16Wav, 1.0 / 65536},
    // A pipe or a device named by -o is written into as standard output is, in the input's type
    // or --type's: /dev/stdout in a pipeline, and bash's >(cmd) (a /dev/fd/N of a pipe).
    {"DevStdout", "HUSH IN -o /dev/stdout | cat > OUT", "out", kFloatWav, kFloatWav, 0.0},
    {"ProcessSubstitution", "HUSH IN -o >(cat > OUT); wait $!", "out", kFloatWav, kFloatWav, 0.0},
    {"ProcessSubstitutionOfAnotherType", "HUSH IN -o >(cat > OUT) --type flac; wait $!", "out", kPcm16Wav,
     SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 65536},
};

std::string expandCommand(std::string command, const std::string& in, const std::string& out) {
    const std::pair<std::string, std::string> names[] = {
        {"HUSH", quote(HUSHMARK_PROGRAM) + " denoise --plugin " + quote(HUSHMARK_FAKE_PLUGIN)},
        {"IN", quote(in)},
        {"OUT", quote(out)}};
    for (const auto& [key, value] : names) {
        for (auto at = command.find(key); at != std::string::npos; at = command.find(key, at + value.size())) {
            command.replace(at, key.size(), value);
        }
    }
    return command;
}

class Pipes : public ::testing::TestWithParam<PipeCase> {};

TEST_P(Pipes, CarryTheAudioExactly) {
    const PipeCase& c = GetParam();
    if (std::string(c.command).find("sox") != std::string::npos && ::system("command -v sox >/dev/null") != 0) {
        GTEST_FAIL() << "sox is missing: scripts/setup --all installs it";
    }
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    const std::string output = dir / c.output;
    writeSound(input, c.input, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
    const RunResult run = runProgram("/bin/bash", {"-c", expandCommand(c.command, input, output)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("->"), std::string::npos) << "the summary belongs on standard error:\n" << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.format, c.format) << std::hex << out.info.format;
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t k = 0; k < in.samples.size(); ++k) {
        ASSERT_NEAR(out.samples[k], 0.5 * in.samples[k], c.tolerance) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(All, Pipes, ::testing::ValuesIn(kPipes),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output carries one stream also where -o names it otherwise: /dev/stdout in a pipeline is
// refused beside --json's lines, as -o - is.
TEST(PipesOneStream, StandardOutputByAnotherName) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, kPcm16Wav, 1, kRate, burstsUnderNoise(kRate / 2, 1, kRate));
    const RunResult run =
        runProgram("/bin/bash", {"-c", expandCommand("HUSH IN -o /dev/stdout --json | cat; exit ${PIPESTATUS[0]}", input, "")});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("--json writes its lines to standard output"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// A FIFO is read whole as a stream, also when its writer comes only after the program started.
TEST(Fifo, IsReadWhenItsWriterComesLater) {
    ScratchFolder dir;
    const std::string input = dir / "in.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 2, 1, kRate));
    const std::string fifo = dir / "stream.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunningProgram program(HUSHMARK_PROGRAM, {"denoise", fifo, "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const RunResult writer = runProgram("/bin/sh", {"-c", "cat " + quote(input) + " > " + quote(fifo)});
    ASSERT_EQ(writer.status, 0) << writer.err;
    const RunResult run = program.finish();
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_EQ(out.samples[k], 0.5f * in.samples[k]) << "sample " << k;
}

// A FIFO that nobody writes to keeps the program waiting, but a signal ends the wait at once,
// and nothing is left behind.
TEST(Fifo, WaitEndsWithASignal) {
    ScratchFolder dir;
    const std::string fifo = dir / "stream.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunningProgram program(HUSHMARK_PROGRAM, {"denoise", fifo, "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(program.pid(), SIGTERM);
    const RunResult run = program.finish();
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace hushmark::test
