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
    twiddles_.resize(static_cast<std::size_t>(n / 2));
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < n / 2; ++k) {
        const double angle = -2.0 * pi * k / n;
        twiddles_[static_cast<std::size_t>(k)] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
}

void DisplayFft::forward(std::complex<float>* data) const {
    for (int i = 0; i < n_; ++i) {
        const int r = reversed_[static_cast<std::size_t>(i)];
        if (i < r) std::swap(data[i], data[r]);
    }
    // Iterative decimation in time: butterflies of width 2, 4, ... n.
    for (int half = 1; half < n_; half *= 2) {
        const int stride = n_ / (2 * half);
        for (int start = 0; start < n_; start += 2 * half) {
            for (int k = 0; k < half; ++k) {
                // Written out: the library's complex product also handles infinities, at a cost.
                const std::complex<float> w = twiddles_[static_cast<std::size_t>(k * stride)];
                const std::complex<float> v = data[start + k + half];
                const float tr = w.real() * v.real() - w.imag() * v.imag();
                const float ti = w.real() * v.imag() + w.imag() * v.real();
                const std::complex<float> u = data[start + k];
                data[start + k] = {u.real() + tr, u.imag() + ti};
                data[start + k + half] = {u.real() - tr, u.imag() - ti};
            }
        }
    }
}

}  // namespace hushmark::cli
