// A plain radix-2 complex FFT for the report's pictures (the program does not link the engine's
// transform). Forward kernel e^(-2 pi i m k / n), unscaled; n a power of two. Real and imaginary
// parts in separate arrays, so that the butterflies are plain float arithmetic.
#pragma once

#include <vector>

namespace hushmark::cli {

class DisplayFft {
public:
    explicit DisplayFft(int n);  // throws std::invalid_argument unless n is a power of two >= 1
    int size() const { return n_; }
    // In place: (re, im)[k] := sum over m of (re + i im)[m] e^(-2 pi i m k / n); n values each.
    void forward(float* re, float* im) const;

private:
    int n_;
    std::vector<int> reversed_;  // bit-reversed index of each position
    // Per stage of width 2h, the h factors e^(-2 pi i k / 2h), k < h, one stage after another
    // (computed in double): each stage reads its own factors in order.
    std::vector<float> twiddleRe_;
    std::vector<float> twiddleIm_;
};

}  // namespace hushmark::cli
