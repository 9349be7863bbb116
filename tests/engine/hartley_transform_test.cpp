// FhtTransform against a naive O(n^2) Hartley / Fourier sum in double precision, against the
// closed forms that follow from the definitions, and round trips at every supported length.
//
// Error measure: relative RMS, ||y - ref|| / ||ref||. Tolerances (eps = FLT_EPSILON = 2^-23):
//   one transform:  eps * (log2 n + n / 4)
//   round trip:     eps * (2 log2 n + n / 2)   (two transforms)
// Where they come from: each of the log2 n butterfly levels adds a relative rounding error of
// about eps, which gives the log2 n term. The twiddles are not exact: each stage builds them by
// a rotation recurrence from a float (cos, sin) pair, and every step of the recurrence adds an
// error of about 2 eps (the table entry's rounding plus the rounding of the two products and
// their sum), so after i steps a twiddle may be off by up to 2 i eps. The last stage runs
// n/8 - 1 steps, the earlier stages a geometric series that sums to less than that again, so
// the twiddle error stays below about 2 (n/8) eps = n eps / 4, which gives the second term.
// The tables' small entries also make the rotation's norm differ from 1 by up to eps (C[13..15]
// round to exactly 1), which is the same linear growth. Measured errors stay about a factor of 10
// or more below these bounds; a wrong sign, index or twiddle gives errors of order 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/fht_transform.h"

namespace hushmark {
namespace {

constexpr double kEps = FLT_EPSILON;

double log2Length(std::int32_t n) { return std::log2(static_cast<double>(n)); }
double oneTransformTolerance(std::int32_t n) { return kEps * (log2Length(n) + n / 4.0); }
double roundTripTolerance(std::int32_t n) { return kEps * (2.0 * log2Length(n) + n / 2.0); }

// Reproducible samples in [-1, 1): raw mt19937 output (fully specified by the standard).
std::vector<float> randomSignal(std::int32_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> x(static_cast<std::size_t>(n));
    for (float& v : x) v = static_cast<float>(rng() / 4294967296.0 * 2.0 - 1.0);
    return x;
}

// cos and sin of 2 pi p / n for p = 0 .. n-1, so that the naive sums index them by (m k) mod n.
struct Twiddles {
    std::vector<double> cosines;
    std::vector<double> sines;
    explicit Twiddles(std::int32_t n) : cosines(static_cast<std::size_t>(n)), sines(static_cast<std::size_t>(n)) {
        for (std::int32_t p = 0; p < n; ++p) {
            const double angle = 2.0 * std::numbers::pi * p / n;
            cosines[static_cast<std::size_t>(p)] = std::cos(angle);
            sines[static_cast<std::size_t>(p)] = std::sin(angle);
        }
    }
};

std::size_t phaseIndex(std::int32_t m, std::int32_t k, std::int32_t n) {
    return static_cast<std::size_t>((static_cast<std::int64_t>(m) * k) % n);
}

std::vector<double> naiveHartley(const std::vector<float>& x) {
    const auto n = static_cast<std::int32_t>(x.size());
    const Twiddles w(n);
    std::vector<double> h(x.size());
    for (std::int32_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::int32_t m = 0; m < n; ++m) {
            const std::size_t p = phaseIndex(m, k, n);
            sum += x[static_cast<std::size_t>(m)] * (w.cosines[p] + w.sines[p]);
        }
        h[static_cast<std::size_t>(k)] = sum;
    }
    return h;
}

// Naive DFT with kernel e^(sign 2 pi i m k / n).
void naiveFourier(const std::vector<float>& re, const std::vector<float>& im, int sign, std::vector<double>& outRe,
                  std::vector<double>& outIm) {
    const auto n = static_cast<std::int32_t>(re.size());
    const Twiddles w(n);
    outRe.assign(re.size(), 0.0);
    outIm.assign(re.size(), 0.0);
    for (std::int32_t k = 0; k < n; ++k) {
        double sr = 0.0;
        double si = 0.0;
        for (std::int32_t m = 0; m < n; ++m) {
            const std::size_t p = phaseIndex(m, k, n);
            const double c = w.cosines[p];
            const double s = sign * w.sines[p];
            const double a = re[static_cast<std::size_t>(m)];
            const double b = im[static_cast<std::size_t>(m)];
            sr += a * c - b * s;
            si += a * s + b * c;
        }
        outRe[static_cast<std::size_t>(k)] = sr;
        outIm[static_cast<std::size_t>(k)] = si;
    }
}

// Packed real spectrum of x from the naive DFT.
std::vector<double> naivePacked(const std::vector<float>& x) {
    const auto n = static_cast<std::int32_t>(x.size());
    std::vector<double> re;
    std::vector<double> im;
    naiveFourier(x, std::vector<float>(x.size(), 0.0f), -1, re, im);
    std::vector<double> packed(x.size());
    packed[0] = re[0];
    packed[static_cast<std::size_t>(n / 2)] = re[static_cast<std::size_t>(n / 2)];
    for (std::int32_t k = 1; k < n / 2; ++k) {
        packed[static_cast<std::size_t>(k)] = re[static_cast<std::size_t>(k)];
        packed[static_cast<std::size_t>(n - k)] = -im[static_cast<std::size_t>(k)];
    }
    return packed;
}

// Relative RMS error of y against ref; also reports the index of the largest deviation.
struct ErrorReport {
    double relativeRms = 0.0;
    std::size_t worstIndex = 0;
};

ErrorReport compare(const std::vector<float>& y, const std::vector<double>& ref) {
    double err = 0.0;
    double norm = 0.0;
    double worst = -1.0;
    ErrorReport report;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double d = y[i] - ref[i];
        err += d * d;
        norm += ref[i] * ref[i];
        if (std::abs(d) > worst) {
            worst = std::abs(d);
            report.worstIndex = i;
        }
    }
    report.relativeRms = std::sqrt(err / norm);
    return report;
}

#define EXPECT_CLOSE(y, ref, tolerance)                                                                     \
    do {                                                                                                    \
        const ErrorReport report_ = compare((y), (ref));                                                    \
        EXPECT_LE(report_.relativeRms, (tolerance)) << "largest deviation at index " << report_.worstIndex \
                                                     << ": got " << (y)[report_.worstIndex] << ", expected " \
                                                     << (ref)[report_.worstIndex];                          \
    } while (false)

std::string lengthName(const testing::TestParamInfo<std::int32_t>& info) {
    std::string name = "n";  // built by append: g++ 12 warns falsely (-Wrestrict) on "n" + string
    name += std::to_string(info.param);
    return name;
}

// Lengths 4 and 8 run only the two first-pass variants; 16 and 32 add one radix-4 stage after
// each; the others add more stages (16384 is the segment analysis length at the defaults).
class TransformAgainstNaive : public testing::TestWithParam<std::int32_t> {};

TEST_P(TransformAgainstNaive, HartleyMatchesNaiveSum) {
    const std::int32_t n = GetParam();
    std::vector<float> x = randomSignal(n, 17u + static_cast<std::uint32_t>(n));
    const std::vector<double> ref = naiveHartley(x);
    FhtTransform().transform(x.data(), n);
    EXPECT_CLOSE(x, ref, oneTransformTolerance(n));
}

TEST_P(TransformAgainstNaive, RealForwardMatchesPackedNaiveDft) {
    const std::int32_t n = GetParam();
    std::vector<float> x = randomSignal(n, 29u + static_cast<std::uint32_t>(n));
    const std::vector<double> ref = naivePacked(x);
    FhtTransform().realForward(n, x.data());
    EXPECT_CLOSE(x, ref, oneTransformTolerance(n));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TransformAgainstNaive,
                         testing::Values(4, 8, 16, 32, 64, 128, 256, 512, 1024, 4096, 16384), lengthName);

// Closed forms that follow from the definitions.
class TransformClosedForms : public testing::TestWithParam<std::int32_t> {};

TEST_P(TransformClosedForms, ImpulseGivesAllOnes) {
    const std::int32_t n = GetParam();
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    x[0] = 1.0f;
    FhtTransform().transform(x.data(), n);
    EXPECT_CLOSE(x, std::vector<double>(x.size(), 1.0), oneTransformTolerance(n));
}

TEST_P(TransformClosedForms, ConstantGivesScaledImpulse) {
    const std::int32_t n = GetParam();
    const float c = -0.375f;
    std::vector<float> x(static_cast<std::size_t>(n), c);
    std::vector<double> ref(x.size(), 0.0);
    ref[0] = static_cast<double>(n) * c;
    FhtTransform().transform(x.data(), n);
    EXPECT_CLOSE(x, ref, oneTransformTolerance(n));
}

TEST_P(TransformClosedForms, TwiceAppliedGivesNTimesInput) {
    const std::int32_t n = GetParam();
    const std::vector<float> input = randomSignal(n, 7u);
    std::vector<float> x = input;
    FhtTransform().transform(x.data(), n);
    FhtTransform().transform(x.data(), n);
    std::vector<double> ref(x.size());
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<double>(n) * input[i];
    EXPECT_CLOSE(x, ref, roundTripTolerance(n));
}

TEST_P(TransformClosedForms, CosineAndSineLandInTheirBins) {
    const std::int32_t n = GetParam();
    for (const std::int32_t k0 : {1, n / 4 - 1 > 0 ? n / 4 - 1 : 1, n / 4, n / 2 - 1}) {
        for (const bool sine : {false, true}) {
            std::string trace = sine ? "sin, k0 = " : "cos, k0 = ";
            trace += std::to_string(k0);
            SCOPED_TRACE(trace);
            std::vector<float> x(static_cast<std::size_t>(n));
            for (std::int32_t m = 0; m < n; ++m) {
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(phaseIndex(m, k0, n)) / n;
                x[static_cast<std::size_t>(m)] = static_cast<float>(sine ? std::sin(angle) : std::cos(angle));
            }
            // cos: Re X[k0] = n/2 at index k0; sin: -Im X[k0] = n/2 at index n - k0.
            std::vector<double> ref(x.size(), 0.0);
            ref[static_cast<std::size_t>(sine ? n - k0 : k0)] = n / 2.0;
            FhtTransform().realForward(n, x.data());
            EXPECT_CLOSE(x, ref, oneTransformTolerance(n));
        }
    }
}

TEST_P(TransformClosedForms, AlternatingSignLandsInNyquistBin) {
    const std::int32_t n = GetParam();
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int32_t m = 0; m < n; ++m) x[static_cast<std::size_t>(m)] = (m % 2 == 0) ? 1.0f : -1.0f;
    std::vector<double> ref(x.size(), 0.0);
    ref[static_cast<std::size_t>(n / 2)] = n;
    FhtTransform().realForward(n, x.data());
    EXPECT_CLOSE(x, ref, oneTransformTolerance(n));
}

INSTANTIATE_TEST_SUITE_P(Lengths, TransformClosedForms, testing::Values(4, 8, 16, 32, 64, 1024, 16384, 131072),
                         lengthName);

// Round trips at every supported length.
std::vector<std::int32_t> allLengths() {
    std::vector<std::int32_t> lengths;
    for (std::int32_t n = FhtTransform::kMinLength; n <= FhtTransform::kMaxLength; n *= 2) lengths.push_back(n);
    return lengths;
}

class TransformRoundTrip : public testing::TestWithParam<std::int32_t> {};

TEST_P(TransformRoundTrip, RealInverseOfRealForwardGivesNTimesInput) {
    const std::int32_t n = GetParam();
    const std::vector<float> input = randomSignal(n, 101u + static_cast<std::uint32_t>(n));
    std::vector<float> x = input;
    FhtTransform().realForward(n, x.data());
    FhtTransform().realInverse(n, x.data());
    std::vector<double> ref(x.size());
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<double>(n) * input[i];
    EXPECT_CLOSE(x, ref, roundTripTolerance(n));
}

INSTANTIATE_TEST_SUITE_P(EveryPowerOfTwo, TransformRoundTrip, testing::ValuesIn(allLengths()), lengthName);

// realForwardPadded against its definition, compared as bits (memcmp): copy, zero fill and
// realForward. The bit reversal is moves only, so any difference at all (a lost sign of a zero,
// a flushed subnormal, a quieted or altered NaN, a sample from past the count, a missing zero)
// is a fault. The samples are exactly `count` floats long, so a read past them shows under the
// sanitizers, and the output starts as garbage, so an element left unwritten shows here.
class PaddedForward : public testing::TestWithParam<std::int32_t> {};

enum class Samples { Finite, WithInfinities, WithNaNs };

// Random samples with negative zeros and subnormals spread among them; optionally a few
// infinities or NaNs (with a payload and a sign) as well.
std::vector<float> specialSignal(std::int32_t count, Samples kind, std::uint32_t seed) {
    std::vector<float> x = randomSignal(count, seed);
    const float subnormal = FLT_MIN / 8.0f;
    std::uint32_t nanBits = 0x7fc01234u;
    float nan = 0.0f;
    std::memcpy(&nan, &nanBits, sizeof nan);
    nanBits = 0xff812345u;  // signalling, negative
    float signallingNan = 0.0f;
    std::memcpy(&signallingNan, &nanBits, sizeof signallingNan);
    for (std::int32_t m = 0; m < count; ++m) {
        float& v = x[static_cast<std::size_t>(m)];
        if (m % 7 == 3) v = -0.0f;
        if (m % 11 == 5) v = m % 2 == 0 ? subnormal : -subnormal;
        if (kind == Samples::WithInfinities && m % 97 == 13) v = m % 2 == 0 ? INFINITY : -INFINITY;
        if (kind == Samples::WithNaNs && m % 89 == 17) v = m % 2 == 0 ? nan : signallingNan;
    }
    return x;
}

TEST_P(PaddedForward, EqualsCopyZeroFillAndRealForwardBitForBit) {
    const std::int32_t n = GetParam();
    const FhtTransform fht;
    for (const std::int32_t count : {0, 1, 3, n / 4 + 1, n / 2 - 1, n / 2, n / 2 + 1, n - 1, n}) {
        for (const Samples kind : {Samples::Finite, Samples::WithInfinities, Samples::WithNaNs}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", kind " + std::to_string(static_cast<int>(kind)));
            const std::vector<float> samples =
                specialSignal(count, kind, 31u * static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(count));
            std::vector<float> expected(static_cast<std::size_t>(n), 0.0f);
            std::copy(samples.begin(), samples.end(), expected.begin());
            fht.realForward(n, expected.data());

            std::vector<float> out(static_cast<std::size_t>(n));
            std::memset(out.data(), 0x7f, out.size() * sizeof(float));
            fht.realForwardPadded(n, samples.data(), count, out.data());
            ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPowerOfTwo, PaddedForward, testing::ValuesIn(allLengths()), lengthName);

TEST(TransformMagnitude, FormsTheEuclideanNorm) {
    const FhtTransform fht;
    EXPECT_EQ(fht.magnitude(3.0f, 4.0f), 5.0f);
    EXPECT_EQ(fht.magnitude(-3.0f, -4.0f), 5.0f);
    EXPECT_EQ(fht.magnitude(-2.5f, 0.0f), 2.5f);
    EXPECT_EQ(fht.magnitude(0.0f, 0.0f), 0.0f);
    // Squares beyond float range: the sum is formed in double, so nothing overflows.
    EXPECT_EQ(fht.magnitude(3.0e30f, 4.0e30f), 5.0e30f);
}

}  // namespace
}  // namespace hushmark
