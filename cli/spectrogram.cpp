/*
 * Turns a stream of matching input and output audio into two pictures per channel, power by time
 * column and frequency bin, without holding the whole file in memory. The constructor plans all
 * analysis windows up front, in order of their starts. As consecutive blocks arrive, add() opens
 * the windows they reach, copies in the samples and transforms each window once it is full. Powers
 * build up in sums shared by a column's windows, and the column's last window triggers the
 * averaging that writes the picture and clears the sums.
 */
#include "cli/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hushmark::cli {

SpectrogramGatherer::SpectrogramGatherer(int channels, sf_count_t frames, double sampleRate)
    : channels_(channels), frames_(frames), fft_(kWindow), re_(kWindow), im_(kWindow) {
    const auto nch = static_cast<std::size_t>(channels);
    const int columns = kColumns;
    // The windows of every column, in order of their starts (and so of their ends).
    windowsInColumn_.assign(static_cast<std::size_t>(columns), 0);
    const sf_count_t lastStart = std::max<sf_count_t>(0, frames - kWindow);
    for (int c = 0; c < columns; ++c) {
        // Multiplying before dividing makes each column end exactly where the next begins: 10
        // frames over 4 columns would split at 0, 2, 5, 7 and 10.
        const sf_count_t from = c * frames / columns;
        const sf_count_t to = (c + 1) * frames / columns;
        const auto span = static_cast<double>(to - from);
        // At least one window per column, even when the column is shorter than a window;
        // finishColumn() divides by this count and add() needs a window to close each column. In
        // long columns the upper limit leaves stretches between windows unanalysed.
        const int count = static_cast<int>(std::clamp<double>(std::floor(span / kWindow), 1.0, kWindowsPerColumn));
        for (int j = 0; j < count; ++j) {
            const auto centre = static_cast<sf_count_t>(static_cast<double>(from) + (j + 0.5) * span / count);
            // Clamping keeps windows inside the file, so neighbouring columns near its ends may
            // share a start. In a file shorter than a window, all start at 0. Starts never
            // decrease, which add() relies on.
            windows_.push_back({std::clamp<sf_count_t>(centre - kWindow / 2, 0, lastStart), c});
        }
        windowsInColumn_[static_cast<std::size_t>(c)] = count;
    }
    hann_.resize(kWindow);
    const double pi = 3.14159265358979323846;
    // Dividing by kWindow rather than kWindow - 1 makes the window sum to kWindow / 2, the figure
    // behind the reference in finishColumn().
    for (int m = 0; m < kWindow; ++m) hann_[static_cast<std::size_t>(m)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * m / kWindow));
    inputPower_.assign(nch, std::vector<double>(kWindow / 2, 0.0));
    outputPower_.assign(nch, std::vector<double>(kWindow / 2, 0.0));
    Spectrogram blank;
    blank.columns = columns;
    blank.bins = kWindow / 2;
    blank.sampleRate = sampleRate;
    blank.frames = frames;
    blank.power.assign(static_cast<std::size_t>(columns) * blank.bins, 0.0f);
    input_.assign(nch, blank);
    output_.assign(nch, blank);
}

// Blocks must follow one another without gap or overlap: one that doesn't start at seen_ is
// ignored whole, and so are later ones until a block starts exactly there. Both buffers are
// interleaved and hold the same positions.
void SpectrogramGatherer::add(sf_count_t position, sf_count_t count, const float* input, const float* output) {
    if (position != seen_ || count <= 0) return;
    const auto nch = static_cast<std::size_t>(channels_);
    const sf_count_t end = position + count;
    while (nextToOpen_ < windows_.size() && windows_[nextToOpen_].start < end) {
        OpenWindow open{nextToOpen_++, {}};
        if (!spare_.empty()) {
            open.samples = std::move(spare_.back());
            spare_.pop_back();
        }
        // Each channel has kWindow input samples followed by kWindow output samples. A recycled
        // buffer still holds an earlier window's samples, so it is cleared too.
        open.samples.assign(2 * nch * kWindow, 0.0f);  // a file shorter than the window: zeros after it
        open_.push_back(std::move(open));
    }
    // Copy the part of the block each open window covers, channel by channel.
    for (OpenWindow& open : open_) {
        const sf_count_t start = windows_[open.index].start;
        const sf_count_t from = std::max(start, position);
        const sf_count_t to = std::min(start + kWindow, end);
        if (from >= to) continue;
        const auto n = static_cast<std::size_t>(to - from);
        const auto offset = static_cast<std::size_t>(from - start);
        const auto first = static_cast<std::size_t>(from - position) * nch;
        for (std::size_t ch = 0; ch < nch; ++ch) {
            float* in = open.samples.data() + 2 * ch * kWindow + offset;
            float* out = in + kWindow;
            const float* x = input + first + ch;
            const float* y = output + first + ch;
            for (std::size_t i = 0; i < n; ++i) {
                in[i] = x[i * nch];
                out[i] = y[i * nch];
            }
        }
    }
    seen_ = end;
    // Every window whose samples have all arrived (or that reaches the end of the file).
    while (!open_.empty()) {
        const Window& w = windows_[open_.front().index];
        // Windows end in the order they were opened, so if the front one is still waiting, those
        // behind it are too.
        if (std::min<sf_count_t>(w.start + kWindow, frames_) > seen_) break;
        processWindow(open_.front());
        const std::size_t index = open_.front().index;
        if (index + 1 == windows_.size() || windows_[index + 1].column != w.column) finishColumn(w.column);
        spare_.push_back(std::move(open_.front().samples));
        open_.pop_front();
    }
}

void SpectrogramGatherer::processWindow(const OpenWindow& open) {
    // Input and output in one complex transform: z = x + i y; X[k] = (Z[k] + conj Z[n-k]) / 2 and
    // Y[k] = (Z[k] - conj Z[n-k]) / 2i.
    const auto nch = static_cast<std::size_t>(channels_);
    for (std::size_t ch = 0; ch < nch; ++ch) {
        const float* x = open.samples.data() + 2 * ch * kWindow;
        const float* y = x + kWindow;
        for (std::size_t m = 0; m < static_cast<std::size_t>(kWindow); ++m) {
            re_[m] = hann_[m] * x[m];
            im_[m] = hann_[m] * y[m];
        }
        fft_.forward(re_.data(), im_.data());
        std::vector<double>& inPower = inputPower_[ch];
        std::vector<double>& outPower = outputPower_[ch];
        for (std::size_t k = 0; k < static_cast<std::size_t>(kWindow / 2); ++k) {
            // The modulo pairs bin 0 with itself; without it, k = 0 would read one element past
            // the arrays.
            const std::size_t r = (kWindow - k) % kWindow;
            const double xr = 0.5 * (static_cast<double>(re_[k]) + re_[r]);
            const double xi = 0.5 * (static_cast<double>(im_[k]) - im_[r]);
            const double yr = 0.5 * (static_cast<double>(im_[k]) + im_[r]);
            const double yi = -0.5 * (static_cast<double>(re_[k]) - re_[r]);
            inPower[k] += xr * xr + xi * xi;
            outPower[k] += yr * yr + yi * yi;
        }
    }
}

void SpectrogramGatherer::finishColumn(int column) {
    // A sine of amplitude 1 at a bin's centre gives |X| = sum of the window / 2 = kWindow / 4.
    const double reference = static_cast<double>(kWindow) * kWindow / 16.0;
    // Mean power relative to that sine: amplitude 1 gives 1.0, amplitude 0.5 gives 0.25.
    const double windows = windowsInColumn_[static_cast<std::size_t>(column)];
    for (std::size_t ch = 0; ch < static_cast<std::size_t>(channels_); ++ch) {
        for (auto [power, picture] : {std::pair{&inputPower_[ch], &input_[ch]}, std::pair{&outputPower_[ch], &output_[ch]}}) {
            float* levels = picture->power.data() + static_cast<std::size_t>(column) * picture->bins;
            for (int k = 0; k < picture->bins; ++k) {
                levels[k] = static_cast<float>((*power)[static_cast<std::size_t>(k)] / windows / reference);
            }
            std::fill(power->begin(), power->end(), 0.0);
        }
    }
}

}  // namespace hushmark::cli
