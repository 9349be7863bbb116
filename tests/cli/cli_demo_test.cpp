// `hushmark demo`: the built-in example is written, cleaned through the plug-in, and the printed
// figures meet the product's promise: at least 10 dB less noise in the pauses, less than 1 dB lost
// in the voiced parts.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

// The number that follows `label` in `text`.
double figureAfter(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) throw std::runtime_error("no \"" + label + "\" in:\n" + text);
    return std::stod(text.substr(at + label.size()));
}

TEST(Demo, CleansTheExampleAsPromised) {
    ScratchFolder dir;
    const std::string folder = dir / "demo";
    const RunResult run = hushmark({"demo", folder});
    ASSERT_EQ(run.status, 0) << run.err;

    const double before = figureAfter(run.out, "noise in the pauses: ");
    const double after = figureAfter(run.out, "dB before, ");
    const double less = figureAfter(run.out, "dB after: ");
    const double voiced = figureAfter(run.out, "voiced parts: level change ");
    EXPECT_NEAR(less, before - after, 0.11) << "the printed difference is rounded to 0.1 dB";
    EXPECT_GE(before - after, 10.0) << run.out;
    EXPECT_GT(voiced, -1.0) << run.out;
    EXPECT_LT(voiced, 1.0) << run.out;

    // The report of the run beside the files: a spectrogram and a profile per channel.
    const std::string report = readText(folder + "/report.html");
    std::size_t pictures = 0;
    for (auto at = report.find("src=\"data:image/png;base64,"); at != std::string::npos; at = report.find("src=\"data:image/png;base64,", at + 1)) ++pictures;
    EXPECT_EQ(pictures, 4u);
    EXPECT_NE(report.find("taken as noise"), std::string::npos);

    const Sound noisy = readSound(folder + "/noisy.wav");
    const Sound cleaned = readSound(folder + "/cleaned.wav");
    for (const Sound* s : {&noisy, &cleaned}) {
        EXPECT_EQ(s->info.samplerate, 48000);
        EXPECT_EQ(s->info.channels, 2);
        EXPECT_EQ(s->info.frames, 480000);
    }
    EXPECT_NE(noisy.samples, cleaned.samples);

    // The example is the same on every run; the demo replaces its own files.
    const std::string first = readText(folder + "/noisy.wav");
    const RunResult again = hushmark({"demo", folder, "--quiet"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(readText(folder + "/noisy.wav") == first) << "the example changed between runs";
}

}  // namespace
}  // namespace hushmark::test
