// `hushmark info`: the host side of the interface against the Hushmark plug-in and against a
// plug-in written elsewhere.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

TEST(CliInfo, DescribesTheHushmarkPlugin) {
    const RunResult run = hushmark({"info", HUSHMARK_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("'ZELp' (1514490992)"), std::string::npos) << run.out;
    for (const char* name : {"Detection Threshold", "Frame Length", "Segment Length", "Segment Overlap",
                             "Replace input file"}) {
        EXPECT_NE(run.out.find(name), std::string::npos) << name << "\n" << run.out;
    }
    EXPECT_NE(run.out.find("96000.00"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("canDo offline:    yes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("canDo noRealTime: yes"), std::string::npos) << run.out;
}

// A plug-in written elsewhere (DISTRHO's 3 Band EQ, Debian package dpf-plugins-vst): the host side
// of the interface reads its descriptor, texts and parameters as that plug-in's own hosts do.
TEST(CliInfo, DescribesAThirdPartyPlugin) {
    const std::string plugin = "/usr/lib/vst/3BandEQ-vst.so";
    ASSERT_TRUE(std::filesystem::exists(plugin)) << plugin << " is missing: install the package dpf-plugins-vst";
    const RunResult run = hushmark({"info", plugin});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("'D3EQ' (1144210769)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("name:           3 Band EQ"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("vendor:         DISTRHO"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("inputs:         2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("outputs:        2"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("parameters:     6"), std::string::npos) << run.out;
    // index, name, display, label: as the plug-in defines them (gains in dB, crossovers in Hz).
    const char* rows[] = {
        "0  Low                      0.000000         dB",
        "1  Mid                      0.000000         dB",
        "2  High                     0.000000         dB",
        "3  Master                   0.000000         dB",
        "4  Low-Mid Freq             220.000000       Hz",
        "5  Mid-High Freq            2000.000000      Hz",
    };
    for (const char* row : rows) EXPECT_NE(run.out.find(row), std::string::npos) << row << "\n" << run.out;
    EXPECT_NE(run.out.find("canDo offline:    no"), std::string::npos) << run.out;
}

struct SearchCase {
    const char* name;
    const char* folder;  // where the stand-in plug-in is put, under the scratch folder
    const char* asked;   // the name given to info
    bool inVstPath;      // whether the folder is named by VST_PATH (else HOME is the scratch folder)
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class PluginSearch : public ::testing::TestWithParam<SearchCase> {};

// A plug-in named without a folder is found where Linux hosts look: the folders of VST_PATH,
// ~/.vst, /usr/local/lib/vst and /usr/lib/vst, and one folder below each.
TEST_P(PluginSearch, FindsThePluginByName) {
    const SearchCase& c = GetParam();
    ScratchFolder dir;
    const std::filesystem::path folder = dir.path() / c.folder;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(HUSHMARK_FAKE_PLUGIN, folder / "stand-in.so");
    std::map<std::string, std::string> environment = {{"HOME", dir.path().string()}};
    if (c.inVstPath) environment = {{"VST_PATH", "/nonexistent:" + (dir.path() / "plugins").string()}, {"HOME", "/nonexistent"}};
    const RunResult run = hushmark({"info", c.asked}, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("plug-in:        " + (folder / "stand-in.so").string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'Fake'"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(All, PluginSearch,
                         ::testing::Values(SearchCase{"VstPath", "plugins", "stand-in.so", true},
                                           SearchCase{"VstPathWithoutExtension", "plugins", "stand-in", true},
                                           SearchCase{"VstPathBundle", "plugins/stand-in.vst", "stand-in.so", true},
                                           SearchCase{"HomeVst", ".vst", "stand-in", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliInfo, SearchesTheSystemsFolders) {
    const RunResult run = hushmark({"info", "3BandEQ-vst"}, {{"HOME", "/nonexistent"}});
    ASSERT_EQ(run.status, 0) << run.err << " (the package dpf-plugins-vst installs it in /usr/lib/vst)";
    EXPECT_NE(run.out.find("plug-in:        /usr/lib/vst/3BandEQ-vst.so"), std::string::npos) << run.out;
}

TEST(CliInfo, SaysWhereItLooked) {
    const RunResult run = hushmark({"info", "no-such-plugin"}, {{"VST_PATH", "/opt/vst-here"}, {"HOME", "/home/h"}});
    EXPECT_EQ(run.status, 1);
    for (const char* folder : {"/opt/vst-here", "/home/h/.vst", "/usr/local/lib/vst", "/usr/lib/vst"}) {
        EXPECT_NE(run.err.find(folder), std::string::npos) << folder << " in:\n" << run.err;
    }
}

TEST(CliInfo, RefusesWhatIsNotAPlugin) {
    const RunResult missing = hushmark({"info", "/nonexistent/plugin.so"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("'/nonexistent/plugin.so': no such file"), std::string::npos) << missing.err;
    const RunResult library = hushmark({"info", "/usr/lib/x86_64-linux-gnu/libsndfile.so.1"});
    EXPECT_EQ(library.status, 1);
    EXPECT_NE(library.err.find("not a VST 2 plug-in"), std::string::npos) << library.err;
}

}  // namespace
}  // namespace hushmark::test
