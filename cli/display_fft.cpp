/*
 * Computes a complex transform in place, using tables that the constructor prepares once for a
 * fixed length. forward() puts the input into bit-reversed order, then joins finished
 * sub-transforms in pairs, each stage doubling their length until one spans the whole array. It
 * only reads the tables, and all working data stays in the caller's two arrays.
 */
#include "cli/display_fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace hushmark::cli {

DisplayFft::DisplayFft(int n) : n_(n) {
    if (n < 1 || (n & (n - 1)) != 0) throw std::invalid_argument("the transform length must be a power of two");
    // The number of index bits to reverse: for n = 8 it is 3, so position 1 (001) pairs with 4
    // (100) and 3 (011) with 6 (110).
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    reversed_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        reversed_[static_cast<std::size_t>(i)] = r;
    }
    const double pi = 3.14159265358979323846;
    for (int half = 1; half < n; half *= 2) {
        for (int k = 0; k < half; ++k) {
            const double angle = -pi * k / half;
            twiddleRe_.push_back(static_cast<float>(std::cos(angle)));
            twiddleIm_.push_back(static_cast<float>(std::sin(angle)));
        }
    }
}

void DisplayFft::forward(float* re, float* im) const {
    for (int i = 0; i < n_; ++i) {
        const int r = reversed_[static_cast<std::size_t>(i)];
        // Reversal is its own inverse, so each pair turns up twice; without this test the second
        // swap would undo the first.
        if (i < r) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    // Iterative decimation in time. The first two stages (butterflies of width 2 and 4, whose
    // factors are 1 and -i) together, four values at a time.
    int half = 1;
    if (n_ >= 4) {
        for (int s = 0; s < n_; s += 4) {
            const float r0 = re[s] + re[s + 1], i0 = im[s] + im[s + 1];
            const float r1 = re[s] - re[s + 1], i1 = im[s] - im[s + 1];
            const float r2 = re[s + 2] + re[s + 3], i2 = im[s + 2] + im[s + 3];
            const float r3 = re[s + 2] - re[s + 3], i3 = im[s + 2] - im[s + 3];
            re[s] = r0 + r2;
            im[s] = i0 + i2;
            re[s + 2] = r0 - r2;
            im[s + 2] = i0 - i2;
            // (r3 + i i3) times -i is i3 - i r3.
            re[s + 1] = r1 + i3;
            im[s + 1] = i1 - r3;
            re[s + 3] = r1 - i3;
            im[s + 3] = i1 + r3;
        }
        half = 4;
    }
    // Earlier stages hold 1 + 2 + ... + half/2 = half - 1 factors. After the joint pass half is 4,
    // so reading starts at index 3; for n = 2 it starts at 0.
    const float* wr = twiddleRe_.data() + (half - 1);
    const float* wi = twiddleIm_.data() + (half - 1);
    for (; half < n_; half *= 2) {
        for (int start = 0; start < n_; start += 2 * half) {
            // The four runs never overlap (two halves of two arrays), so the loop may run in
            // vector registers.
            float* __restrict ar = re + start;
            float* __restrict ai = im + start;
            float* __restrict br = re + start + half;
            float* __restrict bi = im + start + half;
            for (int k = 0; k < half; ++k) {
                const float tr = wr[k] * br[k] - wi[k] * bi[k];
                const float ti = wr[k] * bi[k] + wi[k] * br[k];
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] += tr;
                ai[k] += ti;
            }
        }
        wr += half;
        wi += half;
    }
}

}  // namespace hushmark::cli
