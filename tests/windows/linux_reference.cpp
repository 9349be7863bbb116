// The Linux side of the Windows comparison: makes the deterministic noisy test signal, runs the
// offline job on the Linux hushmark.so with the same host code as the Windows test host, and
// writes the signal and both results for the Windows run to compare with.
//
//   hushmark_linux_reference PLUGIN.so OUT-DIR
// writes OUT-DIR/input.raw, OUT-DIR/reference-newfile.raw and OUT-DIR/reference-replace.raw
// (planar 32-bit floats), and OUT-DIR/reference-analysis.bin (the run's analysis records). The
// exit code is the number of failed checks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/windows/comparison_job.h"
#include "tests/windows/host_check.h"

using hushmark_test::Channels;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A 32-bit linear congruential generator: the same numbers on every machine.
class NoiseSource {
public:
    explicit NoiseSource(std::uint32_t seed) : state(seed) {}
    double next() {  // uniform in [-1, 1)
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }

private:
    std::uint32_t state;
};

// Steady hiss under tone bursts, 300000 samples (four frames of the default length). Channel 0
// has bursts of 0.3 s with 0.2 s of noise alone between them; channel 1 holds a tone without a
// pause for its first 200000 samples, so its first frames find no noise-only segment and wait
// for a later frame's noise profile, then bursts like channel 0.
Channels makeSignal() {
    constexpr std::size_t kLength = 300000;
    constexpr double kRate = 48000.0;
    Channels channels(hushmark_test::kComparisonChannels, std::vector<float>(kLength));
    for (int ch = 0; ch < hushmark_test::kComparisonChannels; ++ch) {
        NoiseSource noise(0x5A454C70u + static_cast<std::uint32_t>(ch));
        for (std::size_t i = 0; i < kLength; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double inBurst = std::fmod(t, 0.5) < 0.3 ? 1.0 : 0.0;
            const double gate = ch == 1 && i < 200000 ? 1.0 : inBurst;
            const double f0 = ch == 0 ? 220.0 : 330.0;
            const double tone = 0.5 * std::sin(2 * kPi * f0 * t) + 0.2 * std::sin(2 * kPi * 3 * f0 * t + 0.3) +
                                0.1 * std::sin(2 * kPi * 7.1 * f0 * t + 1.1);
            channels[ch][i] = static_cast<float>(gate * tone * (0.8 + 0.2 * std::sin(2 * kPi * 1.3 * t)) +
                                                 0.03 * noise.next());
        }
    }
    return channels;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: hushmark_linux_reference PLUGIN.so OUT-DIR\n");
        return 100;
    }
    const hushmark::testing::PluginLibrary library(argv[1]);
    const VstPluginMainProc entry = library.entry();
    if (!EXPECT_TRUE(entry != nullptr, std::string("the entry of ") + argv[1])) return hushmark_test::exitCode();

    const std::string out = argv[2];
    const Channels input = makeSignal();
    EXPECT_TRUE(hushmark_test::writeRaw(out + "/input.raw", input), "input.raw");
    for (const char* mode : {"newfile", "replace"}) {
        hushmark_test::CheckScope scope(mode);
        Channels output;
        std::string error;
        if (!EXPECT_TRUE(hushmark_test::runComparisonJob(entry, input, std::string(mode) == "replace", output, error),
                         error))
            continue;
        EXPECT_TRUE(hushmark_test::writeRaw(out + "/reference-" + mode + ".raw", output), mode);
        const hushmark_test::Comparison self = hushmark_test::compareChannels(output, output, input);
        EXPECT_TRUE(self.sameShape, "the output has the input's channels and length");
        EXPECT_TRUE(self.changedFromInput, "the effect changed the signal");
        std::printf("%s: %zu channel(s) of %zu samples written\n", mode, output.size(),
                    output.empty() ? std::size_t{0} : output[0].size());
    }
    {
        hushmark_test::CheckScope scope("analysis");
        std::vector<hushmark_test::AnalysisRecord> records;
        std::string error;
        if (EXPECT_TRUE(hushmark_test::runAnalysisJob(entry, input, records, error), error)) {
            EXPECT_TRUE(hushmark_test::writeRecords(out + "/reference-analysis.bin", records), "reference-analysis.bin");
            std::printf("analysis: %zu channel record(s) written\n", records.size());
        }
    }
    return hushmark_test::exitCode();
}
