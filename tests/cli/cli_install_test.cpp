// `cmake --install` puts the program and the plug-in under the prefix, and the installed program
// finds the installed plug-in on its own (../lib/vst/hushmark.so beside its folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

// The bash completion offers every option the help lists, for the command it belongs to.
TEST(Install, CompletionKnowsEveryOption) {
    std::string script = readText(std::string(HUSHMARK_SOURCE_DIR) + "/cli/shell/hushmark.bash");
    ASSERT_FALSE(script.empty());
    std::set<std::string> offered;  // every word of the script, quotes taken as spaces
    for (char& c : script) c = c == '"' ? ' ' : c;
    std::istringstream all(script);
    for (std::string word; all >> word;) offered.insert(word);
    for (const char* command : {"denoise", "demo", "info"}) {
        const RunResult help = hushmark({command, "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            // Option lines: "  -o, --output FILE ..." or "      --float ...".
            if (line.rfind("  -", 0) != 0 && line.rfind("      --", 0) != 0) continue;
            std::istringstream words(line);
            for (std::string word; words >> word && word[0] == '-';) {
                if (word.back() == ',') word.pop_back();
                EXPECT_TRUE(offered.count(word)) << command << ": " << word << " is not completed";
            }
        }
    }
}

// What bash offers for the last word of `words` (the command line typed so far, the program's name
// first), the words apart by spaces, as the completion computes it with bash-completion's helpers.
std::string completionsOf(const std::vector<std::string>& words) {
    const std::string script = "source /usr/share/bash-completion/bash_completion; source " +
                               quote(std::string(HUSHMARK_SOURCE_DIR) + "/cli/shell/hushmark.bash") +
                               R"(; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="${COMP_WORDS[*]}"
                                   COMP_POINT=${#COMP_LINE}; _hushmark; echo -n "${COMPREPLY[*]}")";
    std::vector<std::string> args = {"-c", script, "bash"};
    args.insert(args.end(), words.begin(), words.end());
    const RunResult run = runProgram("/bin/bash", args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The values an option takes from a fixed set are offered; a number is free text, so nothing is.
TEST(Install, CompletionOffersAnOptionsValues) {
    ASSERT_TRUE(std::filesystem::exists("/usr/share/bash-completion/bash_completion"))
        << "bash-completion is missing: scripts/setup installs it";
    struct Case {
        std::vector<std::string> words;
        const char* offered;
    };
    const Case cases[] = {
        {{"hushmark", "denoise", "x.wav", "--threshold", ""}, "auto"},
        {{"hushmark", "denoise", "x.wav", "-t", "a"}, "auto"},
        {{"hushmark", "denoise", "x.wav", "--detection-threshold", ""}, "auto"},
        {{"hushmark", "denoise", "x.wav", "--threshold", "-"}, ""},
        {{"hushmark", "denoise", "x.wav", "--type", "fl"}, "flac"},
        {{"hushmark", "denoise", "x.wav", "--frame-length", ""}, ""},
        {{"hushmark", "denoise", "x.wav", "--quality", ""}, ""},
        {{"hushmark", "denoise", "x.wav", "--ty"}, "--type"},
        {{"hushmark", "help", "d"}, "denoise demo"},
    };
    for (const Case& c : cases) {
        std::string typed;
        for (const std::string& word : c.words) typed += word + " ";
        EXPECT_EQ(completionsOf(c.words), c.offered) << "after '" << typed << "'";
    }
}

}  // namespace
}  // namespace hushmark::test
