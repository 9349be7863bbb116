// The report's own short-time spectra: the plain FFT against a direct sum, and the gatherer's
// levels against closed forms, however the blocks arrive.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <vector>

#include "cli/display_fft.h"
#include "cli/spectrogram.h"
#include "tests/cli/cli_test_support.h"

namespace hushmark::cli {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Against the direct sum in double. Each output is a sum of n terms formed in log2(n) float
// butterfly stages; the error of the whole transform is about log2(n) * eps * ||X|| (||X|| =
// sqrt(n) ||x||), with a little more from the rounded twiddles: allowed 2 (log2 n + 1) eps ||X||.
TEST(DisplayFft, MatchesTheDirectSum) {
    test::TestRandom random(3);
    for (const int n : {1, 2, 4, 8, 64, 1024}) {
        std::vector<float> re(static_cast<std::size_t>(n)), im(static_cast<std::size_t>(n));
        for (int m = 0; m < n; ++m) {
            re[static_cast<std::size_t>(m)] = static_cast<float>(random.gaussian());
            im[static_cast<std::size_t>(m)] = static_cast<float>(random.gaussian());
        }
        std::vector<std::complex<double>> want(static_cast<std::size_t>(n));
        double norm = 0.0;
        for (int k = 0; k < n; ++k) {
            std::complex<double> sum = 0.0;
            for (int m = 0; m < n; ++m) {
                sum += std::complex<double>(re[static_cast<std::size_t>(m)], im[static_cast<std::size_t>(m)]) *
                       std::polar(1.0, -2.0 * kPi * m * k / n);
            }
            want[static_cast<std::size_t>(k)] = sum;
            norm += std::norm(sum);
        }
        DisplayFft(n).forward(re.data(), im.data());
        double error = 0.0;
        for (int k = 0; k < n; ++k) {
            const auto i = static_cast<std::size_t>(k);
            error += std::norm(std::complex<double>(re[i], im[i]) - want[i]);
        }
        const double bound = 2.0 * (std::log2(n) + 1.0) * FLT_EPSILON * std::sqrt(norm);
        EXPECT_LE(std::sqrt(error), bound) << "n = " << n;
    }
    EXPECT_THROW(DisplayFft(12), std::invalid_argument);
    EXPECT_THROW(DisplayFft(0), std::invalid_argument);
}

// A sine of amplitude 1 at a bin's centre shows 0 dB in that bin, the output at half its
// amplitude -6.02 dB; the same whether the file arrives in one block or in uneven ones (the
// windows straddle block joins). A Hann window puts the sine's power in three bins; its
// neighbours two away lie below the window's side lobes (far below -50 dB).
TEST(Spectrogram, SineLevelsInAnyBlocks) {
    constexpr double rate = 48000.0;
    constexpr int bin = 64;
    constexpr sf_count_t frames = 5 * 48000;
    const int channels = 2;
    std::vector<float> input(static_cast<std::size_t>(frames) * channels), output(input.size());
    for (sf_count_t i = 0; i < frames; ++i) {
        const double s = std::sin(2.0 * kPi * bin * static_cast<double>(i) / SpectrogramGatherer::kWindow);
        for (int ch = 0; ch < channels; ++ch) {
            const double value = ch == 0 ? s : 0.25 * s;
            input[static_cast<std::size_t>(i * channels + ch)] = static_cast<float>(value);
            output[static_cast<std::size_t>(i * channels + ch)] = static_cast<float>(0.5 * value);
        }
    }
    auto gather = [&](const std::vector<sf_count_t>& blocks) {
        SpectrogramGatherer g(channels, frames, rate);
        sf_count_t at = 0;
        for (std::size_t b = 0; at < frames; ++b) {
            const sf_count_t n = std::min(blocks[b % blocks.size()], frames - at);
            g.add(at, n, input.data() + at * channels, output.data() + at * channels);
            at += n;
        }
        return g;
    };
    const SpectrogramGatherer whole = gather({frames});
    const SpectrogramGatherer uneven = gather({1, 1023, 8192, 5000, 77});
    // Float samples and a float transform of 1024 points: levels agree to a few float roundings
    // of the power, i.e. far below 1e-3 dB.
    const double tolerance = 1e-3;
    for (int ch = 0; ch < channels; ++ch) {
        const double expected = ch == 0 ? 0.0 : 20.0 * std::log10(0.25);
        const Spectrogram& in = whole.input(ch);
        const Spectrogram& out = whole.output(ch);
        ASSERT_EQ(in.columns, SpectrogramGatherer::kColumns);
        for (int c = 0; c < in.columns; ++c) {
            ASSERT_NEAR(in.at(c, bin), expected, tolerance) << "column " << c << ", channel " << ch;
            ASSERT_NEAR(out.at(c, bin), expected + 20.0 * std::log10(0.5), tolerance) << "column " << c;
            ASSERT_LT(in.at(c, bin + 3), expected - 50.0) << "column " << c;
        }
        EXPECT_EQ(uneven.input(ch).power, in.power) << "channel " << ch;
        EXPECT_EQ(uneven.output(ch).power, out.power) << "channel " << ch;
    }
}

// A file shorter than one window still gives every column (padded with zeros), and silence shows
// as the floor, not as a number that is not one.
TEST(Spectrogram, ShortAndSilentFiles) {
    const std::vector<float> silence(300, 0.0f);
    SpectrogramGatherer g(1, 300, 8000.0);
    g.add(0, 300, silence.data(), silence.data());
    for (int c = 0; c < g.input(0).columns; ++c) {
        for (int b = 0; b < g.input(0).bins; ++b) ASSERT_EQ(g.input(0).at(c, b), Spectrogram::kSilenceDb) << c << ", " << b;
    }
}

}  // namespace
}  // namespace hushmark::cli
