// SourceLevels: the input's energy in short blocks, gathered while the effect reads the source,
// so that the automatic threshold knows each segment's level without reading the file again.
//
// Blocks of `block` samples from position 0; each holds the sum of squared samples (in double,
// stored as a float) of its positions in one channel. blockFor chooses a block that divides every
// boundary the plug-in's segments have at the given parameters (frame starts, segment starts and
// lengths, frame ends), so that a segment's energy is the sum of whole blocks: 320 samples at the
// default parameters. Where the boundaries have no common divisor of 32 or more, or a plug-in
// lays its segments out otherwise, the spans do not fit the blocks (fits() says so) and the levels
// must come from the file instead. Memory: 4 bytes per block and channel (about 2.2 MB per
// channel-hour at 48 kHz with 320-sample blocks).
//
// add() takes the frames the effect was handed, in any order and as often as it reads them; each
// position is counted once, the first time it comes. complete() tells whether every position of
// the file has come.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <vector>

namespace hushmark::cli {

struct EffectParameters;

class SourceLevels {
public:
    SourceLevels(int channels, sf_count_t frames, std::int64_t block);

    // Blocks that fit the plug-in's segment boundaries at these parameters (at least 32 samples).
    static std::int64_t blockFor(const EffectParameters& parameters);

    // count samples of each channel (channels[ch][0 .. count - 1]) from file position `position`.
    void add(sf_count_t position, sf_count_t count, const float* const* channels);
    bool complete() const { return counted_ == frames_; }
    sf_count_t frames() const { return frames_; }
    std::int64_t block() const { return block_; }

    // Whether [start, end) is made of whole blocks (the last one may end at the file's end).
    bool fits(std::int64_t start, std::int64_t end) const;
    // Mean power (mean square) of channel's positions [start, end): not a number for a span that
    // does not fit the blocks, lies outside the file or is empty.
    double meanPower(int channel, std::int64_t start, std::int64_t end) const;

private:
    int channels_;
    sf_count_t frames_;
    std::int64_t block_;
    std::vector<std::vector<float>> energies_;  // per channel, per block
    std::vector<double> open_;                  // the sums of the block being filled, per channel
    sf_count_t counted_ = 0;                    // positions [0, counted_) have been added
};

}  // namespace hushmark::cli
