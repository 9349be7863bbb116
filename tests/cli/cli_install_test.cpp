// `cmake --install` puts the program and the plug-in under the prefix, and the installed program
// finds the installed plug-in on its own (../lib/vst/hushmark.so beside its folder).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

TEST(Install, InstalledProgramFindsTheInstalledPlugin) {
    ScratchFolder prefix;
    const RunResult install =
        runProgram(HUSHMARK_CMAKE_COMMAND, {"--install", HUSHMARK_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const std::string program = prefix / "bin/hushmark";
    ASSERT_TRUE(std::filesystem::exists(program)) << install.out;
    ASSERT_TRUE(std::filesystem::exists(prefix / "lib/vst/hushmark.so")) << install.out;

    const RunResult info = runProgram(program, {"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("plug-in:        " + (prefix / "lib/vst/hushmark.so")), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("'ZELp'"), std::string::npos) << info.out;

    // And it cleans a file with it.
    writeSound(prefix / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, burstsUnderNoise(48000, 1, 48000));
    const RunResult run = runProgram(program, {"denoise", prefix / "in.wav", "-o", prefix / "out.wav",
                                               "--frame-length", "24000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(prefix / "out.wav").info.frames, 48000);
}

}  // namespace
}  // namespace hushmark::test
