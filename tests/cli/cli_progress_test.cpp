// Progress: on a terminal a bar with the file's name, the time elapsed and the time left; with
// --progress plain lines for logs, also when standard error is a file. The stand-in plug-in
// reads slowly here (20 ms a block: about 3.5 s for 30 s of stereo), so that there is progress
// to show.
#include <gtest/gtest.h>
#include <pty.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

const std::map<std::string, std::string> kSlow = {{"HUSHMARK_FAKE_MODE", "stubborn"}};

TEST(Progress, PlainLinesForLogs) {
    ScratchFolder dir;
    writeSound(dir / "take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(30 * kRate, 2, kRate));
    const RunResult run = hushmark({"--progress", "denoise", dir / "take.wav", "-o", dir / "out.wav", "--quiet",
                                    "--plugin", HUSHMARK_FAKE_PLUGIN}, kSlow);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "a log gets no redrawn line";
    const std::regex line(R"(hushmark: progress (\d+)%  (take\.wav  )?(\d+:\d\d) elapsed(, \d+:\d\d left)?)");
    std::vector<int> percents;
    bool named = false;
    bool estimated = false;
    std::istringstream lines(run.err);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        percents.push_back(std::stoi(m[1]));
        named = named || m[2].matched;
        estimated = estimated || m[4].matched;
    }
    ASSERT_GE(percents.size(), 3u) << run.err;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << run.err;
    EXPECT_EQ(percents.back(), 100) << run.err;
    EXPECT_TRUE(named) << run.err;
    EXPECT_TRUE(estimated) << run.err;
}

// A name holding a newline breaks no line of the log: the progress lines and the summary show it
// as \n, while the JSON line gives its bytes (escaped as JSON escapes them).
TEST(Progress, NameWithANewlineStaysOnItsLine) {
    ScratchFolder dir;
    const std::string input = dir / "two\nlines.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(30 * kRate, 2, kRate));
    const RunResult run = hushmark({"--progress", "denoise", input, "-o", dir / "out.wav", "--json", "--plugin",
                                    HUSHMARK_FAKE_PLUGIN}, kSlow);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("two\nlines"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("%  two\\nlines.wav  "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(dir.path().string() + "/two\\nlines.wav -> "), std::string::npos) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out).at("input"), input);
}

// Runs the program with a terminal (of `columns` columns; 0: one that does not tell its size) as
// its standard output and error; returns what it wrote.
std::string onATerminal(const std::vector<std::string>& args, unsigned short columns = 0) {
    int master = -1;
    winsize size {};
    size.ws_col = columns;
    size.ws_row = columns > 0 ? 24 : 0;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        ::setenv("HUSHMARK_FAKE_MODE", "stubborn", 1);
        std::vector<char*> argv = {const_cast<char*>(HUSHMARK_PROGRAM)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(HUSHMARK_PROGRAM, argv.data());
        ::_exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the program has ended
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(Progress, BarOnATerminal) {
    ScratchFolder dir;
    writeSound(dir / "take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(30 * kRate, 2, kRate));
    const std::string shown = onATerminal({"denoise", dir / "take.wav", "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    EXPECT_TRUE(std::filesystem::exists(dir / "out.wav")) << shown;
    for (const char* part : {"\r\033[K[#", "take.wav", " elapsed", " left", "] 100%"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << shown;
    }
    EXPECT_EQ(shown.find("hushmark: progress"), std::string::npos) << shown;
}

// On a narrow terminal the bar is cut short of the last column: a line that wrapped would leave
// a row behind at every redraw, since "\r\033[K" clears only the row the cursor is on.
TEST(Progress, BarFitsANarrowTerminal) {
    constexpr std::size_t kColumns = 40;
    ScratchFolder dir;
    writeSound(dir / "take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(30 * kRate, 2, kRate));
    const std::string shown =
        onATerminal({"denoise", dir / "take.wav", "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN}, kColumns);
    EXPECT_TRUE(std::filesystem::exists(dir / "out.wav")) << shown;
    const std::string redraw = "\r\033[K";
    std::size_t bars = 0;
    for (std::size_t at = shown.find(redraw); at != std::string::npos;) {
        const std::size_t start = at + redraw.size();
        at = shown.find(redraw, start);
        const std::string drawn = shown.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (drawn.empty() || drawn.front() != '[') continue;  // a line printed above the bar
        ++bars;
        EXPECT_LT(drawn.size(), kColumns) << "\"" << drawn << "\"";
    }
    EXPECT_GE(bars, 2u) << shown;
}

TEST(Progress, NoneWhenQuietOrNotOnATerminal) {
    ScratchFolder dir;
    writeSound(dir / "take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
    const RunResult run = hushmark({"denoise", dir / "take.wav", "-o", dir / "out.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("progress"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
}

}  // namespace
}  // namespace hushmark::test
