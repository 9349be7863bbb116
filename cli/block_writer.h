// BlockWriter: turns the effect's write calls into the output file, in order, checked.
//
// The effect hands each block of the output once per channel, at the same position: each call
// carries one more channel's new samples, so a later call of a block replaces the earlier ones.
// The writer therefore holds the latest call's block and writes it only when the next block
// begins (or at the end). Blocks must follow one another without gaps or overlap.
//
// On the way out every block is compared with the input it replaces: per channel the writer notes
// whether any sample changed, counts the samples an integer format will clip, and, if asked,
// writes the residual (input minus output) to a second file.
#pragma once

#include <sndfile.h>

#include <functional>
#include <vector>

#include "cli/sound_file.h"

namespace hushmark::cli {

struct OutputReport {
    sf_count_t frames = 0;                 // frames written
    std::vector<bool> channelChanged;      // per channel: some sample differs from the input
    sf_count_t clippedSamples = 0;         // output samples beyond full scale in an integer format
    std::vector<sf_count_t> channelClipped;// the same per channel
    sf_count_t clippedResidualSamples = 0; // the same for the residual file
    double inputEnergy = 0.0;              // sum of the input's squared samples
    double removedEnergy = 0.0;            // sum of the squared differences input - output
};

// A sample x is clipped when written if x >= high or x < low.
struct ClipBounds {
    float high;
    float low;
};

class BlockWriter {
public:
    // `original` is a second, independent reader of the input (read sequentially here);
    // `residual` may be null.
    BlockWriter(SoundFile& original, SoundFile& output, SoundFile* residual);

    // One write call of the effect: `count` frames at `position`, channel arrays as the task holds
    // them. Throws FileError on a block out of order or a failed write.
    void accept(sf_count_t position, sf_count_t count, const float* const* channels);
    // Writes the last block and checks that the whole file has arrived.
    void finish();

    const OutputReport& report() const { return report_; }
    // Sees every block as it is written: `frames` frames from `position`, input and output
    // interleaved. Called in file order, each frame once.
    using BlockObserver = std::function<void(sf_count_t position, sf_count_t frames, const float* input, const float* output)>;
    void setObserver(BlockObserver observer) { observer_ = std::move(observer); }
    sf_count_t framesAccepted() const { return pendingPosition_ + pendingCount_; }

private:
    void flush();
    // Throws for the first sample, in file order, that is not a finite number (the input's
    // sample before the output's at the same place). Returns only if there is none.
    void reportInvalidSample() const;

    SoundFile& original_;
    SoundFile& output_;
    SoundFile* residual_;
    int channels_;
    bool checkInput_;  // false for plain PCM input, whose samples always read as finite numbers
    bool countOutputClips_;
    bool countResidualClips_;
    ClipBounds outputClips_;
    ClipBounds residualClips_;
    sf_count_t pendingPosition_ = 0;
    sf_count_t pendingCount_ = 0;
    std::vector<float> latest_;    // the latest call's block, one channel after another
    std::vector<const float*> latestChannels_;  // each channel's start in latest_
    std::vector<float> pending_;   // the same block interleaved, as it is written
    std::vector<float> input_;     // interleaved, the input under the pending block
    std::vector<float> removed_;   // interleaved residual
    OutputReport report_;
    BlockObserver observer_;
};

}  // namespace hushmark::cli
