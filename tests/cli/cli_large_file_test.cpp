// Files over 4 GB: every result is written in a container that can describe it, or refused before
// any work. A WAV file counts its bytes in 32 bits: a 4.4 GB result written as plain WAV would
// carry a wrapped header through which only a fraction of its frames can be read back.
//
// The input is sparse (holes read as zeros, so it takes no disk space and no time to make), with
// a marked stretch at the start, at 2^31 frames and more (past 2^32 bytes), and at the end; the
// stand-in plug-in streams input * 0.5 block by block, so that neither it nor the host holds the
// file. The result is read back frame for frame: the marks where they belong, zeros elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;
constexpr sf_count_t kFrames = 1'100'000'000;  // stereo 16-bit: 4.4 GB of samples
constexpr sf_count_t kMark = 4096;             // frames of each marked stretch
const sf_count_t kMarks[] = {0, 1'073'741'824, 1'073'750'000, kFrames - kMark};

// The 16-bit value of a marked frame and channel: even, so that halving it is exact.
short markAt(sf_count_t frame, int channel) { return static_cast<short>(2 * ((frame * 7 + channel * 3) % 9000) - 9000); }

void writeSparseInput(const std::string& path, int format) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> block(2 * kMark);
    for (const sf_count_t start : kMarks) {
        for (sf_count_t i = 0; i < kMark; ++i) {
            for (int ch = 0; ch < 2; ++ch) block[static_cast<std::size_t>(2 * i + ch)] = markAt(start + i, ch);
        }
        // Seeking ahead in a file being written leaves a hole.
        ASSERT_EQ(sf_seek(file, start, SEEK_SET | SFM_WRITE), start);
        ASSERT_EQ(sf_writef_short(file, block.data(), kMark), kMark);
    }
    ASSERT_EQ(sf_close(file), 0);
}

// Reads the whole result and compares every frame with the marks halved, zeros elsewhere.
void expectHalvedMarks(const std::string& path, int format) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, format) << std::hex << info.format;
    ASSERT_EQ(info.frames, kFrames);
    ASSERT_EQ(info.channels, 2);
    constexpr sf_count_t kChunk = 1 << 20;
    std::vector<short> samples(2 * kChunk);
    sf_count_t frame = 0;
    std::size_t mark = 0;
    while (frame < kFrames) {
        const sf_count_t n = std::min(kChunk, kFrames - frame);
        ASSERT_EQ(sf_readf_short(file, samples.data(), n), n) << "at frame " << frame;
        for (sf_count_t i = 0; i < n; ++i) {
            const sf_count_t f = frame + i;
            while (mark < std::size(kMarks) && f >= kMarks[mark] + kMark) ++mark;
            const bool marked = mark < std::size(kMarks) && f >= kMarks[mark];
            for (int ch = 0; ch < 2; ++ch) {
                const short expected = marked ? static_cast<short>(markAt(f, ch) / 2) : 0;
                if (samples[static_cast<std::size_t>(2 * i + ch)] != expected) {
                    sf_close(file);
                    FAIL() << "frame " << f << ", channel " << ch << ": " << samples[static_cast<std::size_t>(2 * i + ch)]
                           << " instead of " << expected;
                }
            }
        }
        frame += n;
    }
    sf_close(file);
}

const std::map<std::string, std::string> kStream = {{"HUSHMARK_FAKE_MODE", "stream"}};

// 4.4 GB through the instrumented program takes minutes; the plain build runs these.
#ifdef HUSHMARK_TESTS_UNDER_ASAN
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "4.4 GB under AddressSanitizer: left to the plain build"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

// The case of the field: an RF64 file named .wav, cleaned into a folder under its own name.
TEST(LargeFile, Rf64StaysRf64) {
    SKIP_UNDER_ASAN();
    ScratchFolder dir;
    writeSparseInput(dir / "big.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    std::filesystem::create_directory(dir / "out");
    const RunResult run = hushmark({"denoise", dir / "big.wav", "--output-dir", dir / "out", "--plugin", HUSHMARK_FAKE_PLUGIN}, kStream);
    ASSERT_EQ(run.status, 0) << run.err;
    expectHalvedMarks(dir / "out/big.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
}

// A result too large for WAV, asked for by name, is written as RF64, and the user is told.
TEST(LargeFile, WavBecomesRf64) {
    SKIP_UNDER_ASAN();
    ScratchFolder dir;
    writeSparseInput(dir / "big.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    const RunResult run = hushmark({"denoise", dir / "big.w64", "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN}, kStream);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("written as RF64"), std::string::npos) << run.err;
    expectHalvedMarks(dir / "out.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
}

// Containers with no 64-bit form are refused before any work: nothing is written.
TEST(LargeFile, TooLargeForTheContainerIsRefusedAtOnce) {
    ScratchFolder dir;
    writeSparseInput(dir / "big.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    for (const char* name : {"out.aiff", "out.au"}) {
        const RunResult run = hushmark({"denoise", dir / "big.w64", "-o", dir / name, "--plugin", HUSHMARK_FAKE_PLUGIN}, kStream);
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_NE(run.err.find("more than"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("4 GB"), std::string::npos) << run.err;
    }
    const auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "something was written";
}

}  // namespace
}  // namespace hushmark::test
