// `hushmark info`: the host side of the interface against the Hushmark plug-in and against a
// plug-in written elsewhere.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hushmark::test
