// A plain radix-2 complex FFT for the report's pictures (the program does not link the engine's
// transform). Forward kernel e^(-2 pi i m k / n), unscaled; n a power of two.
#pragma once

#include <complex>
#include <vector>

namespace hushmark::cli {

class DisplayFft {
public:
    explicit DisplayFft(int n);  // throws std::invalid_argument unless n is a power of two >= 1
    int size() const { return n_; }
    // In place: data[k] := sum over m of data[m] e^(-2 pi i m k / n). `data` holds n values.
    void forward(std::complex<float>* data) const;

private:
    int n_;
    std::vector<int> reversed_;                  // bit-reversed index of each position
    std::vector<std::complex<float>> twiddles_;  // e^(-2 pi i k / n), k < n / 2, from double
};

}  // namespace hushmark::cli
