// Fast Hartley transform and the real and complex Fourier transforms built on it.
//
// Computes: transform() is the unnormalised discrete Hartley transform
//   H[k] = sum_m x[m] cas(2 pi m k / n),   cas t = cos t + sin t,
// by radix-4 decimation in time on bit-reversed input, in place. The first pass is radix 4
// for an even log2 n and radix 8 for an odd one; each later stage combines four quarter
// blocks with twiddles that a rotation recurrence builds from two table entries per stage,
// so no sine or cosine is evaluated at run time. Every intermediate value is a 32-bit float.
// The Fourier wrappers fold the Hartley result into (or out of) a Fourier spectrum; none of
// them scales, so forward followed by inverse gives n times the input.
//
// Preconditions: n is a power of two, 4 <= n <= 131072 (asserted in debug builds); the
// arrays hold n floats. Nothing else is checked.
//
// Cost: about (n/4) log2 n butterflies per transform, in place, no allocation, no state:
// the tables are read-only constants and the class has no data, so any number of threads
// may use it at once.
#include "engine/fht_transform.h"

#include <array>
#include <cassert>
#include <cmath>
#include <utility>

namespace hushmark {
namespace {

// sqrt(2) rounded to float (bit pattern 0x3FB504F3).
constexpr float kSqrt2 = 1.4142135f;

// kCos[k] = cos(pi / 2^(k+1)) and kSin[k] = sin(pi / 2^(k+1)), each rounded to the nearest
// float. A stage with quarter-block length 2^k rotates by pi / 2^(k+1) per step; only entries
// 2 .. 15 are read (k = 15 is the last stage of n = 131072).
constexpr std::array<float, 16> kCos = {
    0.0f,           0x1.6a09e6p-1f, 0x1.d906bcp-1f, 0x1.f6297cp-1f, 0x1.fd88dap-1f, 0x1.ff621ep-1f,
    0x1.ffd886p-1f, 0x1.fff622p-1f, 0x1.fffd88p-1f, 0x1.ffff62p-1f, 0x1.ffffd8p-1f, 0x1.fffff6p-1f,
    0x1.fffffep-1f, 1.0f,           1.0f,           1.0f,
};
constexpr std::array<float, 16> kSin = {
    1.0f,           0x1.6a09e6p-1f,  0x1.87de2ap-2f,  0x1.8f8b84p-3f,  0x1.917a6cp-4f,  0x1.91f660p-5f,
    0x1.921560p-6f, 0x1.921d20p-7f,  0x1.921f10p-8f,  0x1.921f8cp-9f,  0x1.921faap-10f, 0x1.921fb2p-11f,
    0x1.921fb4p-12f, 0x1.921fb6p-13f, 0x1.921fb6p-14f, 0x1.921fb6p-15f,
};

constexpr bool isSupportedLength(std::int32_t n) {
    return n >= FhtTransform::kMinLength && n <= FhtTransform::kMaxLength && (n & (n - 1)) == 0;
}

void bitReverse(float* x, std::int32_t n) {
    std::int32_t j = 0;
    for (std::int32_t i = 1; i < n; ++i) {
        // Advance j to the bit reversal of i: flip bits from the top down until one turns on.
        std::int32_t bit = n >> 1;
        for (;;) {
            j ^= bit;
            if ((j & bit) != 0) break;
            bit >>= 1;
        }
        if (i > j) std::swap(x[i], x[j]);
    }
}

// Radix-4 Hartley butterflies on groups of four (log2 n even).
void firstPassRadix4(float* x, std::int32_t n) {
    for (std::int32_t g = 0; g < n; g += 4) {
        const float f0 = x[g] + x[g + 1];
        const float f1 = x[g] - x[g + 1];
        const float f2 = x[g + 2] + x[g + 3];
        const float f3 = x[g + 2] - x[g + 3];
        x[g] = f0 + f2;
        x[g + 2] = f0 - f2;
        x[g + 1] = f1 + f3;
        x[g + 3] = f1 - f3;
    }
}

// Radix-8 Hartley butterflies on groups of eight (log2 n odd).
void firstPassRadix8(float* x, std::int32_t n) {
    for (std::int32_t g = 0; g < n; g += 8) {
        float* y = x + g;
        const float s0 = y[0] + y[1], c0 = y[0] - y[1];
        const float s1 = y[2] + y[3], c1 = y[2] - y[3];
        const float s2 = y[4] + y[5], c2 = y[4] - y[5];
        const float s3 = y[6] + y[7], c3 = y[6] - y[7];
        const float p01 = s0 + s1, m01 = s0 - s1;
        const float p23 = s2 + s3, m23 = s2 - s3;
        const float q01 = c0 + c1, r01 = c0 - c1;
        const float t2 = kSqrt2 * c2, t3 = kSqrt2 * c3;
        y[0] = p01 + p23;
        y[4] = p01 - p23;
        y[2] = m01 + m23;
        y[6] = m01 - m23;
        y[1] = q01 + t2;
        y[5] = q01 - t2;
        y[3] = r01 + t3;
        y[7] = r01 - t3;
    }
}

// One radix-4 stage whose quarter blocks hold k1 = 2^k elements (blocks of 4 k1).
void radix4Stage(float* x, std::int32_t n, std::int32_t k) {
    const std::int32_t k1 = std::int32_t{1} << k;
    const std::int32_t k2 = 2 * k1;
    const std::int32_t k3 = 3 * k1;
    const std::int32_t k4 = 4 * k1;
    const std::int32_t kx = k1 / 2;

    // Rotation angles 0 and pi/4 need no twiddle multiplications.
    for (std::int32_t base = 0; base < n; base += k4) {
        const std::int32_t f = base;
        const float f0 = x[f] + x[f + k1];
        const float f1 = x[f] - x[f + k1];
        const float f2 = x[f + k2] + x[f + k3];
        const float f3 = x[f + k2] - x[f + k3];
        x[f] = f0 + f2;
        x[f + k2] = f0 - f2;
        x[f + k1] = f1 + f3;
        x[f + k3] = f1 - f3;

        const std::int32_t g = base + kx;
        const float g0 = x[g] + x[g + k1];
        const float g1 = x[g] - x[g + k1];
        const float g2 = kSqrt2 * x[g + k2];
        const float g3 = kSqrt2 * x[g + k3];
        x[g] = g0 + g2;
        x[g + k2] = g0 - g2;
        x[g + k1] = g1 + g3;
        x[g + k3] = g1 - g3;
    }

    const float stepCos = kCos[static_cast<std::size_t>(k)];
    const float stepSin = kSin[static_cast<std::size_t>(k)];
    float c = 1.0f;
    float s = 0.0f;
    for (std::int32_t i = 1; i < kx; ++i) {
        const float cPrev = c;
        c = cPrev * stepCos - s * stepSin;
        s = cPrev * stepSin + s * stepCos;
        const float c2 = c * c - s * s;
        const float s2 = 2.0f * c * s;
        for (std::int32_t base = 0; base < n; base += k4) {
            const std::int32_t f = base + i;
            const std::int32_t g = base + k1 - i;

            float a = c2 * x[f + k1] + s2 * x[g + k1];
            float d = s2 * x[f + k1] - c2 * x[g + k1];
            const float f0 = x[f] + a;
            const float f1 = x[f] - a;
            const float g0 = x[g] + d;
            const float g1 = x[g] - d;

            a = c2 * x[f + k3] + s2 * x[g + k3];
            d = s2 * x[f + k3] - c2 * x[g + k3];
            const float f2 = x[f + k2] + a;
            const float f3 = x[f + k2] - a;
            const float g2 = x[g + k2] + d;
            const float g3 = x[g + k2] - d;

            a = c * f2 + s * g3;
            d = s * f2 - c * g3;
            x[f] = f0 + a;
            x[f + k2] = f0 - a;
            x[g + k1] = g1 + d;
            x[g + k3] = g1 - d;

            a = s * g2 + c * f3;
            d = c * g2 - s * f3;
            x[g] = g0 + a;
            x[g + k2] = g0 - a;
            x[f + k1] = f1 + d;
            x[f + k3] = f1 - d;
        }
    }
}

}  // namespace

void FhtTransform::transform(float* data, std::int32_t n) const {
    assert(isSupportedLength(n));
    bitReverse(data, n);

    std::int32_t log2n = 0;
    while ((std::int32_t{1} << log2n) < n) ++log2n;

    if (log2n % 2 == 0) {
        firstPassRadix4(data, n);
    } else {
        firstPassRadix8(data, n);
    }
    if (n < 16) return;

    std::int32_t k = log2n % 2;
    std::int32_t k4 = 0;
    do {
        k += 2;
        k4 = std::int32_t{4} << k;
        radix4Stage(data, n, k);
    } while (k4 < n);
}

void FhtTransform::realForward(std::int32_t n, float* data) const {
    transform(data, n);
    // H[k] = Re X[k] - Im X[k] and H[n-k] = Re X[k] + Im X[k].
    for (std::int32_t i = 1; i < n / 2; ++i) {
        const std::int32_t j = n - i;
        const float a = data[i];
        const float b = data[j];
        data[i] = (a + b) * 0.5f;
        data[j] = (a - b) * 0.5f;
    }
}

void FhtTransform::realInverse(std::int32_t n, float* data) const {
    // Rebuild the Hartley spectrum (no halving); the Hartley transform is its own inverse up
    // to the factor n.
    for (std::int32_t i = 1; i < n / 2; ++i) {
        const std::int32_t j = n - i;
        const float a = data[i];
        const float b = data[j];
        data[i] = a + b;
        data[j] = a - b;
    }
    transform(data, n);
}

void FhtTransform::complexForward(std::int32_t n, float* re, float* im) const {
    for (std::int32_t i = 1; i < n / 2; ++i) {
        const std::int32_t j = n - i;
        const float q = re[i] + re[j];
        const float r = re[i] - re[j];
        const float s = im[i] + im[j];
        const float t = im[i] - im[j];
        re[i] = (q + t) * 0.5f;
        re[j] = (q - t) * 0.5f;
        im[i] = (s - r) * 0.5f;
        im[j] = (s + r) * 0.5f;
    }
    transform(re, n);
    transform(im, n);
}

void FhtTransform::complexInverse(std::int32_t n, float* re, float* im) const {
    transform(re, n);
    transform(im, n);
    for (std::int32_t i = 1; i < n / 2; ++i) {
        const std::int32_t j = n - i;
        const float q = re[i] + re[j];
        const float r = re[i] - re[j];
        const float s = im[i] + im[j];
        const float t = im[i] - im[j];
        re[i] = (q - t) * 0.5f;
        re[j] = (q + t) * 0.5f;
        im[i] = (s + r) * 0.5f;
        im[j] = (s - r) * 0.5f;
    }
}

float FhtTransform::magnitude(float a, float b) const {
    const double da = a;
    const double db = b;
    return static_cast<float>(std::sqrt(da * da + db * db));
}

float FhtTransform::binMagnitude(const float* re, const float* im, std::int32_t index) const {
    return magnitude(re[index], im[index]);
}

}  // namespace hushmark
