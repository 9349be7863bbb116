// powOfMagnitude, the detector's power (and the one primitive the plain detector of
// noise_detection_test.cpp shares with the engine's), against the library's pow.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "engine/double_math.h"

namespace hushmark {
namespace {

// exp(t) with t = x log v: the logarithm and the product each round t by up to an ulp of t, which
// exp turns into a relative error of about 2 |t| 2^-53; exp's own result and pow's add about one
// unit each. Together below (3 |t| + 3) 2^-53 relative.
double powTolerance(double v, double x) {
    const double t = std::fabs(x * std::log(v));
    return (3.0 * t + 3.0) * 0x1p-53 * std::pow(v, x);
}

// Every positive finite float, drawn by its bits (so every binade is met as often as any other),
// at the detector's exponents 2/N for the transform lengths 4 to 131072.
TEST(PowOfMagnitude, FollowsPowWithinTheRoundingOfItsLogarithmAndExponential) {
    constexpr std::uint32_t kSeed = 4021;
    std::mt19937 random(kSeed);
    for (std::int32_t N = 4; N <= 131072; N *= 2) {
        const double x = 2.0 / N;
        for (int i = 0; i < 20000; ++i) {
            const std::uint32_t bits = random() % 0x7F7FFFFFu + 1u;  // 1 .. the largest finite float
            const double v = std::bit_cast<float>(bits);
            ASSERT_NEAR(powOfMagnitude(v, x), std::pow(v, x), powTolerance(v, x))
                << "v " << v << ", x 2/" << N << ", seed " << kSeed;
        }
    }
}

TEST(PowOfMagnitude, GivesWhatPowGivesForZerosInfinitiesAndNaNs) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double x : {0.5, 2.0 / 16384.0}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(powOfMagnitude(0.0, x)), std::bit_cast<std::uint64_t>(0.0));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(powOfMagnitude(-0.0, x)), std::bit_cast<std::uint64_t>(0.0));
        EXPECT_EQ(powOfMagnitude(inf, x), inf);
        EXPECT_TRUE(std::isnan(powOfMagnitude(nan, x)));
        EXPECT_TRUE(std::isnan(powOfMagnitude(-1.0, x)));
        EXPECT_EQ(powOfMagnitude(1.0, x), 1.0);
    }
}

}  // namespace
}  // namespace hushmark
