// scripts/run, the README's main job: options pass through to hushmark, every file is written
// beside itself as NAME.denoised.EXT. It is run with the program of this build
// (HUSHMARK_RUN_PROGRAM), so that it builds nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

RunResult runScript(const std::vector<std::string>& args, const ScratchFolder& dir) {
    return runProgram(std::string(HUSHMARK_SOURCE_DIR) + "/scripts/run", args,
                      {{"HUSHMARK_RUN_PROGRAM", HUSHMARK_PROGRAM}}, -1, dir.path().string());
}

TEST(RunScript, PassesOptionsThrough) {
    ScratchFolder dir;
    writeSound(dir / "take.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate));
    writeSound(dir / "-dash.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate));
    std::ofstream(dir / "take.denoised.wav") << "an older result";
    const std::vector<std::string> plugin = {"--plugin", HUSHMARK_FAKE_PLUGIN};

    // Without --force the older result stays; with it (and options with values among the files'
    // names) it is replaced.
    const RunResult refused = runScript({"--plugin", HUSHMARK_FAKE_PLUGIN, "take.wav"}, dir);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("already exists (use --force"), std::string::npos) << refused.err;
    const RunResult forced = runScript({"--force", "--plugin", HUSHMARK_FAKE_PLUGIN, "-t", "3", "--threads", "2", "take.wav", "-q",
                                        "--", "-dash.wav"}, dir);
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.err, "") << "-q passes through";
    for (const char* name : {"take", "-dash"}) {
        const Sound in = readSound(dir / (std::string(name) + ".wav"));
        const Sound out = readSound(dir / (std::string(name) + ".denoised.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size()) << name;
        for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_EQ(out.samples[k], 0.5f * in.samples[k]) << name;
    }

    const RunResult raw = runScript({"--", "--version"}, dir);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.rfind("hushmark ", 0), 0u) << raw.out;
}

// A file without an extension gets "-denoised" and keeps its type.
TEST(RunScript, NameWithoutExtension) {
    ScratchFolder dir;
    writeSound(dir / "take", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate));
    const RunResult run = runScript({"--plugin", HUSHMARK_FAKE_PLUGIN, "take"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(dir / "take-denoised").info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
}

}  // namespace
}  // namespace hushmark::test
