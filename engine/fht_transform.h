// In-place, unnormalised fast Hartley transform over single-precision floats, and the real
// Fourier transform and its inverse built on it.
//
// Lengths are powers of two from 4 to 131072. No operation divides by the length: a forward
// transform followed by its inverse returns n times the input.
//
// Packed real spectrum (result of realForward, input of realInverse), for a real x of length n:
//   [0] = X[0], [n/2] = X[n/2], [k] = Re X[k], [n - k] = -Im X[k] for 1 <= k < n/2.
#pragma once

#include <cstdint>

namespace hushmark {

class FhtTransform {
public:
    static constexpr std::int32_t kMinLength = 4;
    static constexpr std::int32_t kMaxLength = 131072;

    // data := its Hartley transform H[k] = sum x[m] cas(2 pi m k / n), in place.
    void transform(float* data, std::int32_t n) const;

    // data := packed real spectrum of data.
    void realForward(std::int32_t n, float* data) const;
    // out := packed real spectrum of samples[0 .. count - 1] followed by n - count zeros, bit for
    // bit what copying them into out, filling the rest with zeros and calling realForward gives.
    // 0 <= count <= n; samples (count floats) and out (n floats) do not overlap.
    void realForwardPadded(std::int32_t n, const float* samples, std::int32_t count, float* out) const;
    // data := n times the real signal whose packed spectrum data held.
    void realInverse(std::int32_t n, float* data) const;

    // sqrt(a^2 + b^2), formed in double precision and returned as a float.
    float magnitude(float a, float b) const;
};

}  // namespace hushmark
