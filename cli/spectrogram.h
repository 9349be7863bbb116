// Short-time spectra of a file's channels before and after cleaning, for the report's pictures.
//
// The gatherer sees every block as the writer passes it on (input and output side by side, in
// file order, each frame once) and keeps only what the pictures need: a fixed number of columns
// per channel, each the mean power spectrum of a few Hann-windowed stretches of 1024 samples spread
// over the column's part of the file. Only the samples of those stretches are copied out of the
// blocks, nothing holds the whole file, and the cost is fixed per column, so a long file costs
// little more than a short one. The window of a column sits at its
// centre (a short file's columns share samples); near the ends it is moved inside the file, and a
// file shorter than one window is padded with zeros.
//
// Levels are dB relative to a full-scale sine: a sine of amplitude 1 at a bin's frequency shows 0.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "cli/display_fft.h"

namespace hushmark::cli {

struct Spectrogram {
    int columns = 0;
    int bins = 0;                   // bin k stands for k * sampleRate / (2 * bins) Hz
    double sampleRate = 0.0;
    sf_count_t frames = 0;          // column c covers frames [c * frames / columns, (c + 1) * frames / columns)
    // Mean power per bin, relative to a full-scale sine's: column after column, bins 0 .. bins - 1
    // in each. (Kept as power: the pictures take the logarithm only of what they show.)
    std::vector<float> power;

    float powerAt(int column, int bin) const { return power[static_cast<std::size_t>(column) * bins + bin]; }
    // The level in dB, or kSilenceDb for no power at all. A power beyond the float range (a float
    // file whose samples lie far beyond full scale) counts as the largest float, so that every
    // level is a finite number of dB.
    static constexpr float kSilenceDb = -300.0f;
    float at(int column, int bin) const { return levelOf(powerAt(column, bin)); }
    static float levelOf(float power) {
        return power > 0.0f ? 10.0f * std::log10(std::min(power, std::numeric_limits<float>::max())) : kSilenceDb;
    }
};

class SpectrogramGatherer {
public:
    static constexpr int kColumns = 900;
    static constexpr int kWindow = 1024;
    static constexpr int kWindowsPerColumn = 2;  // at most; fewer where a column is shorter

    SpectrogramGatherer(int channels, sf_count_t frames, double sampleRate);

    // The next `count` frames from `position` (which must follow the last block), interleaved.
    void add(sf_count_t position, sf_count_t count, const float* input, const float* output);

    // Complete once every frame has been added.
    const Spectrogram& input(int channel) const { return input_[static_cast<std::size_t>(channel)]; }
    const Spectrogram& output(int channel) const { return output_[static_cast<std::size_t>(channel)]; }

private:
    struct Window {
        sf_count_t start;
        int column;
    };
    // A window whose samples are still arriving: per channel, input then output, kWindow each.
    struct OpenWindow {
        std::size_t index;
        std::vector<float> samples;
    };
    void processWindow(const OpenWindow& open);
    void finishColumn(int column);

    int channels_;
    sf_count_t frames_;
    sf_count_t seen_ = 0;             // frames added so far
    std::vector<Window> windows_;     // in order of their starts (and so of their ends)
    std::size_t nextToOpen_ = 0;
    std::deque<OpenWindow> open_;     // in the same order
    std::vector<std::vector<float>> spare_;  // buffers of closed windows, for reuse
    std::vector<int> windowsInColumn_;
    std::vector<std::vector<double>> inputPower_;   // per channel: the column being summed
    std::vector<std::vector<double>> outputPower_;
    std::vector<Spectrogram> input_;
    std::vector<Spectrogram> output_;
    std::vector<float> hann_;
    DisplayFft fft_;
    std::vector<float> re_, im_;
};

}  // namespace hushmark::cli
