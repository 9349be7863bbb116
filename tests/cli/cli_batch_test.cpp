// Batches: --files-from reads the names to clean from a list (a file, or standard input), and
// GNU parallel runs one hushmark per file, several at once, as the README's recipe does across
// machines. Every file of the batch is checked (the stand-in plug-in halves every sample), and
// the JSON lines of all the runs together.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

// Makes `count` float WAV files in `folder`/in (a name with a space among them); returns their paths.
std::vector<std::string> makeBatch(const ScratchFolder& dir, int count) {
    fs::create_directories(dir.path() / "in");
    fs::create_directories(dir.path() / "out");
    std::vector<std::string> inputs;
    for (int k = 0; k < count; ++k) {
        inputs.push_back(dir / ("in/take " + std::to_string(k) + ".wav"));
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1 + k % 2, kRate,
                   burstsUnderNoise(static_cast<std::size_t>(kRate / 4 + 1000 * k), 1 + k % 2, kRate, 20 + static_cast<std::uint64_t>(k)));
    }
    return inputs;
}

void expectHalved(const std::string& input, const std::string& output) {
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    ASSERT_EQ(out.samples.size(), in.samples.size()) << output;
    for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_EQ(out.samples[k], 0.5f * in.samples[k]) << output << " sample " << k;
}

struct ListCase {
    const char* name;
    bool onStandardInput;
    bool fromFind = false;  // the list is `find -print0`'s: each name ended by NUL, one with a newline in it
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class FilesFrom : public ::testing::TestWithParam<ListCase> {};

// One name a line; an empty line and a Windows line end do not count as names. Or, from `find
// -print0`, each name ended by a NUL byte, where a name may hold a newline.
TEST_P(FilesFrom, CleansEveryListedFile) {
    const ListCase& c = GetParam();
    ScratchFolder dir;
    std::vector<std::string> inputs = makeBatch(dir, 4);
    if (c.fromFind) {
        inputs.push_back(dir / "in/two\nlines.wav");
        writeSound(inputs.back(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kRate, burstsUnderNoise(kRate / 4, 1, kRate, 30));
    }
    std::string list;
    for (std::size_t k = 0; k < inputs.size(); ++k) list += inputs[k] + (k == 1 ? "\r\n\n" : "\n");
    std::ofstream(dir / "list.txt") << list;
    const std::string program = quote(HUSHMARK_PROGRAM) + " denoise --plugin " + quote(HUSHMARK_FAKE_PLUGIN) +
                                " --output-dir " + quote(dir / "out") + " --files-from ";
    const std::string line = c.fromFind ? "find " + quote(dir / "in") + " -name '*.wav' -print0 | " + program + "-"
                             : c.onStandardInput ? program + "- < " + quote(dir / "list.txt")
                                                 : program + quote(dir / "list.txt");
    const RunResult run = runProgram("/bin/sh", {"-c", line});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& input : inputs) expectHalved(input, dir / ("out/" + fs::path(input).filename().string()));
}

INSTANTIATE_TEST_SUITE_P(All, FilesFrom,
                         ::testing::Values(ListCase{"ListFile", false}, ListCase{"StandardInput", true},
                                           ListCase{"NulEndedFromFind", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilesFromErrors, MissingOrEmptyListIsAUsageError) {
    ScratchFolder dir;
    const RunResult missing = hushmark({"denoise", "--files-from", dir / "none.txt", "--output-dir", dir.path().string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot be read"), std::string::npos) << missing.err;
    std::ofstream(dir / "empty.txt") << "\n";
    const RunResult empty = hushmark({"denoise", "--files-from", dir / "empty.txt", "--output-dir", dir.path().string()});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("names no file"), std::string::npos) << empty.err;
}

// --files-from given twice reads both lists, after the names on the command line, in the order
// given: one job at a time, the JSON lines come in that order.
TEST(FilesFrom, EveryListIsReadInOrder) {
    ScratchFolder dir;
    const std::vector<std::string> inputs = makeBatch(dir, 5);
    std::ofstream(dir / "first.txt") << inputs[1] << "\n" << inputs[2] << "\n";
    std::ofstream(dir / "second.txt") << inputs[3] << "\n" << inputs[4] << "\n";
    const RunResult run = hushmark({"-q", "denoise", "--files-from", dir / "first.txt", inputs[0], "--files-from",
                                    dir / "second.txt", "--output-dir", dir / "out", "--json", "--plugin",
                                    HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> order;
    std::istringstream lines(run.out);
    for (std::string text; std::getline(lines, text);) order.push_back(nlohmann::json::parse(text).at("input"));
    EXPECT_EQ(order, inputs);
    for (const auto& input : inputs) expectHalved(input, dir / ("out/" + fs::path(input).filename().string()));
}

// GNU parallel, one hushmark per file, three at a time, their JSON lines put together in one
// stream: one whole line per file, naming it and its result, a failed file among them.
TEST(Parallel, BatchOfFilesAndTheirJsonLines) {
    ASSERT_EQ(::system("command -v parallel >/dev/null"), 0) << "GNU parallel is missing: scripts/setup --all installs it";
    ScratchFolder dir;
    std::vector<std::string> inputs = makeBatch(dir, 8);
    const std::string bad = dir / "in/damaged.wav";
    std::ofstream(bad) << "not audio";
    std::string command = "parallel --will-cite -j3 " + quote(HUSHMARK_PROGRAM) + " -q denoise {} --json --plugin " +
                          quote(HUSHMARK_FAKE_PLUGIN) + " -o " + quote(dir / "out") + "/{/} :::";
    for (const auto& input : inputs) command += " " + quote(input);
    command += " " + quote(bad);
    const RunResult run = runProgram("/bin/sh", {"-c", command});
    EXPECT_EQ(run.status, 1) << "parallel's status is the number of jobs that failed\n" << run.err;

    for (const auto& input : inputs) expectHalved(input, dir / ("out/" + fs::path(input).filename().string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "out"), fs::directory_iterator()), 8);

    std::map<std::string, nlohmann::json> lines;
    std::istringstream stream(run.out);
    for (std::string text; std::getline(stream, text);) {
        const nlohmann::json line = nlohmann::json::parse(text);  // throws on a line cut or mixed with another
        ASSERT_TRUE(lines.emplace(line.at("input").get<std::string>(), line).second) << "two lines for " << line.at("input");
    }
    ASSERT_EQ(lines.size(), inputs.size() + 1) << run.out;
    for (const auto& input : inputs) {
        ASSERT_TRUE(lines.count(input)) << input << " has no line";
        const nlohmann::json& line = lines.at(input);
        EXPECT_EQ(line.at("status"), "cleaned") << line;
        EXPECT_EQ(line.at("output"), dir / ("out/" + fs::path(input).filename().string())) << line;
        const Sound in = readSound(input);
        EXPECT_EQ(line.at("frames"), in.frames()) << line;
        EXPECT_EQ(line.at("channels"), in.channels()) << line;
    }
    ASSERT_TRUE(lines.count(bad));
    EXPECT_EQ(lines.at(bad).at("status"), "failed") << lines.at(bad);
    EXPECT_NE(lines.at(bad).at("reason").get<std::string>().find("not an audio file"), std::string::npos) << lines.at(bad);
}

}  // namespace
}  // namespace hushmark::test
