// The command line as users of GNU tools type it: attached values, options in any order, global
// options before or after the command, "--" ending the options, help for each command.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

struct SpellingCase {
    const char* name;
    // The arguments, run in the scratch folder; "%" at the end of one stands for the stand-in
    // plug-in's path.
    std::vector<std::string> args;
    const char* input;   // the input's name in the folder
    bool quiet;          // whether the summary is left out
};

void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }

const SpellingCase kSpellings[] = {
    {"AttachedShortValue", {"denoise", "in.wav", "-oout.wav", "--plugin", "%"}, "in.wav", false},
    {"LongValueWithEquals", {"denoise", "in.wav", "--output=out.wav", "--plugin=%"}, "in.wav", false},
    {"OptionsBeforeTheInput", {"denoise", "--plugin", "%", "-o", "out.wav", "in.wav"}, "in.wav", false},
    {"GlobalOptionsBeforeTheCommand", {"-q", "--plugin", "%", "denoise", "in.wav", "-o", "out.wav"}, "in.wav", true},
    {"GlobalOptionAfterTheCommand", {"denoise", "in.wav", "-o", "out.wav", "--plugin", "%", "--quiet"}, "in.wav", true},
    {"BundledShortFlags", {"denoise", "in.wav", "-qfo", "out.wav", "--plugin", "%"}, "in.wav", true},
    {"DoubleDashEndsTheOptions", {"denoise", "-o", "out.wav", "--plugin", "%", "--", "-in.wav"}, "-in.wav", false},
    {"CommandNameAsInput", {"denoise", "info", "-o", "out.wav", "--plugin", "%"}, "info", false},
    {"NegativeThreshold", {"denoise", "in.wav", "-o", "out.wav", "-t", "-5", "--plugin", "%"}, "in.wav", false},
};

std::string expand(const std::string& arg) {
    return !arg.empty() && arg.back() == '%' ? arg.substr(0, arg.size() - 1) + HUSHMARK_FAKE_PLUGIN : arg;
}

class CommandLineSpellings : public ::testing::TestWithParam<SpellingCase> {};

// Every spelling runs the same job: the stand-in plug-in halves every sample.
TEST_P(CommandLineSpellings, RunTheSameJob) {
    const SpellingCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / c.input;
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate));
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(expand(arg));
    const RunResult run = runProgram(HUSHMARK_PROGRAM, args, {}, -1, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_EQ(out.samples[k], 0.5f * in.samples[k]) << k;
    const std::string said = run.out + run.err;
    EXPECT_EQ(said.find("out.wav") == std::string::npos, c.quiet) << said;
}

INSTANTIATE_TEST_SUITE_P(All, CommandLineSpellings, ::testing::ValuesIn(kSpellings),
                         [](const auto& info) { return std::string(info.param.name); });

struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;  // each must be in the help
    std::vector<std::string> absent;   // none may be
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

const HelpCase kHelp[] = {
    {"Program",
     {"--help"},
     {"hushmark denoise INPUT...", "hushmark demo", "hushmark info", "hushmark help [COMMAND]", "--segment-overlap N", "--quiet"},
     {}},
    {"Denoise", {"denoise", "--help"}, {"hushmark denoise INPUT...", "--segment-overlap N", "--quiet", "-o, --output FILE"}, {"demo:", "info:"}},
    {"DenoiseAfterOtherArguments", {"denoise", "x.wav", "--frame-length", "5", "-h"}, {"--segment-overlap N"}, {"demo:"}},
    {"HelpCommand", {"help", "demo"}, {"hushmark demo [DIR]", "--quiet"}, {"denoise:", "--segment-overlap"}},
    {"Info", {"info", "--help"}, {"hushmark info [PLUGIN]", "--plugin PATH"}, {"denoise:"}},
};

class CommandHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CommandHelp, ShowsTheCommandsOptions) {
    const HelpCase& c = GetParam();
    const RunResult run = hushmark(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const auto& text : c.present) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    for (const auto& text : c.absent) EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

INSTANTIATE_TEST_SUITE_P(All, CommandHelp, ::testing::ValuesIn(kHelp),
                         [](const auto& info) { return std::string(info.param.name); });

// An output folder typed with a slash at its end names its files with one slash.
TEST(CommandLine, OutputFolderWithATrailingSlash) {
    ScratchFolder dir;
    writeSound(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate));
    std::filesystem::create_directory(dir / "clean");
    const RunResult run = runProgram(HUSHMARK_PROGRAM, {"denoise", "in.wav", "--output-dir", "clean/", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                     {}, -1, dir.path().string());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("in.wav -> clean/in.wav:"), std::string::npos) << run.err;
}

// A usage error points to the help of the command it was made in.
TEST(CommandLine, UsageErrorNamesTheCommandsHelp) {
    const RunResult run = hushmark({"denoise", "x.wav", "-o", "y.wav", "--loud"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("unknown option --loud for 'denoise'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'hushmark denoise --help'."), std::string::npos) << run.err;
}

}  // namespace
}  // namespace hushmark::test
