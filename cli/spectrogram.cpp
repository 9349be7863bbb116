#include "cli/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hushmark::cli {

SpectrogramGatherer::SpectrogramGatherer(int channels, sf_count_t frames, double sampleRate)
    : channels_(channels), frames_(frames), fft_(kWindow), work_(kWindow) {
    const auto nch = static_cast<std::size_t>(channels);
    const int columns = kColumns;
    // The windows of every column, in order of their starts (and so of their ends).
    windowsInColumn_.assign(static_cast<std::size_t>(columns), 0);
    const sf_count_t lastStart = std::max<sf_count_t>(0, frames - kWindow);
    for (int c = 0; c < columns; ++c) {
        const sf_count_t from = c * frames / columns;
        const sf_count_t to = (c + 1) * frames / columns;
        const auto span = static_cast<double>(to - from);
        const int count = static_cast<int>(std::clamp<double>(std::floor(span / kWindow), 1.0, kWindowsPerColumn));
        for (int j = 0; j < count; ++j) {
            const auto centre = static_cast<sf_count_t>(static_cast<double>(from) + (j + 0.5) * span / count);
            windows_.push_back({std::clamp<sf_count_t>(centre - kWindow / 2, 0, lastStart), c});
        }
        windowsInColumn_[static_cast<std::size_t>(c)] = count;
    }
    hann_.resize(kWindow);
    const double pi = 3.14159265358979323846;
    for (int m = 0; m < kWindow; ++m) hann_[static_cast<std::size_t>(m)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * m / kWindow));
    inputBuffer_.assign(nch, {});
    outputBuffer_.assign(nch, {});
    inputPower_.assign(nch, std::vector<double>(kWindow / 2, 0.0));
    outputPower_.assign(nch, std::vector<double>(kWindow / 2, 0.0));
    Spectrogram blank;
    blank.columns = columns;
    blank.bins = kWindow / 2;
    blank.sampleRate = sampleRate;
    blank.frames = frames;
    blank.levelDb.assign(static_cast<std::size_t>(columns) * blank.bins, -300.0f);
    input_.assign(nch, blank);
    output_.assign(nch, blank);
}

void SpectrogramGatherer::add(sf_count_t position, sf_count_t count, const float* input, const float* output) {
    if (position != seen_ || count <= 0) return;
    const auto nch = static_cast<std::size_t>(channels_);
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t ch = 0; ch < nch; ++ch) {
        for (auto* pair : {&inputBuffer_[ch], &outputBuffer_[ch]}) pair->reserve(pair->size() + n);
        const float* in = input + ch;
        const float* out = output + ch;
        for (std::size_t i = 0; i < n; ++i) {
            inputBuffer_[ch].push_back(in[i * nch]);
            outputBuffer_[ch].push_back(out[i * nch]);
        }
    }
    seen_ += count;
    // Every window whose samples have all arrived (or that reaches the end of the file).
    while (nextWindow_ < windows_.size()) {
        const Window& w = windows_[nextWindow_];
        if (std::min<sf_count_t>(w.start + kWindow, frames_) > seen_) break;
        for (std::size_t ch = 0; ch < nch; ++ch) processWindow(ch, w);
        const bool lastOfColumn = nextWindow_ + 1 == windows_.size() || windows_[nextWindow_ + 1].column != w.column;
        if (lastOfColumn) {
            for (std::size_t ch = 0; ch < nch; ++ch) finishColumn(ch, w.column);
        }
        ++nextWindow_;
    }
    // Keep what the windows still to come may need: from the next one's start on.
    const sf_count_t keepFrom = nextWindow_ < windows_.size() ? std::min(windows_[nextWindow_].start, seen_) : seen_;
    if (keepFrom > bufferStart_) {
        const auto drop = static_cast<std::size_t>(keepFrom - bufferStart_);
        for (std::size_t ch = 0; ch < nch; ++ch) {
            for (auto* buffer : {&inputBuffer_[ch], &outputBuffer_[ch]}) buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(drop));
        }
        bufferStart_ = keepFrom;
    }
}

void SpectrogramGatherer::processWindow(std::size_t ch, const Window& w) {
    // Input and output in one complex transform: z = x + i y; X[k] = (Z[k] + conj Z[n-k]) / 2 and
    // Y[k] = (Z[k] - conj Z[n-k]) / 2i.
    const auto offset = static_cast<std::size_t>(w.start - bufferStart_);
    const std::size_t available = inputBuffer_[ch].size() - offset;
    const float* x = inputBuffer_[ch].data() + offset;
    const float* y = outputBuffer_[ch].data() + offset;
    for (std::size_t m = 0; m < static_cast<std::size_t>(kWindow); ++m) {
        work_[m] = m < available ? std::complex<float>(hann_[m] * x[m], hann_[m] * y[m]) : std::complex<float>(0.0f, 0.0f);
    }
    fft_.forward(work_.data());
    std::vector<double>& inPower = inputPower_[ch];
    std::vector<double>& outPower = outputPower_[ch];
    for (int k = 0; k < kWindow / 2; ++k) {
        const std::complex<float> z = work_[static_cast<std::size_t>(k)];
        const std::complex<float> r = work_[static_cast<std::size_t>((kWindow - k) % kWindow)];
        const double xr = 0.5 * (static_cast<double>(z.real()) + r.real());
        const double xi = 0.5 * (static_cast<double>(z.imag()) - r.imag());
        const double yr = 0.5 * (static_cast<double>(z.imag()) + r.imag());
        const double yi = -0.5 * (static_cast<double>(z.real()) - r.real());
        inPower[static_cast<std::size_t>(k)] += xr * xr + xi * xi;
        outPower[static_cast<std::size_t>(k)] += yr * yr + yi * yi;
    }
}

void SpectrogramGatherer::finishColumn(std::size_t ch, int column) {
    // A sine of amplitude 1 at a bin's centre gives |X| = sum of the window / 2 = kWindow / 4.
    const double reference = static_cast<double>(kWindow) * kWindow / 16.0;
    const double windows = windowsInColumn_[static_cast<std::size_t>(column)];
    for (auto [power, picture] : {std::pair{&inputPower_[ch], &input_[ch]}, std::pair{&outputPower_[ch], &output_[ch]}}) {
        float* levels = picture->levelDb.data() + static_cast<std::size_t>(column) * picture->bins;
        for (int k = 0; k < picture->bins; ++k) {
            const double p = (*power)[static_cast<std::size_t>(k)] / windows / reference;
            levels[k] = p > 0.0 ? static_cast<float>(10.0 * std::log10(p)) : -300.0f;
        }
        std::fill(power->begin(), power->end(), 0.0);
    }
}

}  // namespace hushmark::cli
