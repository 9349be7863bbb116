#include "cli/display_fft.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace hushmark::cli {

DisplayFft::DisplayFft(int n) : n_(n) {
    if (n < 1 || (n & (n - 1)) != 0) throw std::invalid_argument("the transform length must be a power of two");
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
        if (i < r) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    // Iterative decimation in time: butterflies of width 2, 4, ... n.
    const float* wr = twiddleRe_.data();
    const float* wi = twiddleIm_.data();
    for (int half = 1; half < n_; half *= 2) {
        for (int start = 0; start < n_; start += 2 * half) {
            float* ar = re + start;
            float* ai = im + start;
            float* br = ar + half;
            float* bi = ai + half;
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
