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
//
// That work runs on two threads of the writer's own, so that it overlaps the effect's work
// instead of holding up the effect's write calls: one reads the input again and checks (up to
// kQueuedBlocks blocks behind the effect), the other encodes and writes (up to kEncodedBlocks
// behind the first). The blocks still go through each stage one at a time and in order, so
// every figure is the one a plain loop over the file gives. A block that fails there (a failed
// write, a sample that is not a number) makes the next accept, or finish, throw its error; the
// blocks after it are not written. A third thread makes what has been written durable as the
// run goes on (see startWritebackOn); its failure counts as a failed write.
#pragma once

#include <sndfile.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/sound_file.h"

namespace hushmark::cli {

struct OutputReport {
    sf_count_t frames = 0;                 // frames written
    std::vector<bool> channelChanged;      // per channel: some sample differs from the input
    std::vector<bool> channelSounds;       // per channel: some input sample is not zero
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
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // One write call of the effect: `count` frames at `position`, channel arrays as the task holds
    // them. Throws FileError on a block out of order or a failed write.
    void accept(sf_count_t position, sf_count_t count, const float* const* channels);
    // Writes the last block and checks that the whole file has arrived.
    void finish();

    // Complete once finish has returned.
    const OutputReport& report() const { return report_; }
    // Sees every block as it is written: `frames` frames from `position`, input and output
    // interleaved. Called in file order, each frame once, on the writer's thread.
    using BlockObserver = std::function<void(sf_count_t position, sf_count_t frames, const float* input, const float* output)>;
    void setObserver(BlockObserver observer) { observer_ = std::move(observer); }
    sf_count_t framesAccepted() const { return pendingPosition_ + pendingCount_; }
    // The file descriptor of the output's file: its writeback to the disk is started after every
    // few megabytes written, and every few more the data written is made durable (fdatasync) on
    // a thread of the writer's own, so that the final fsync of the result has little left to wait
    // for. A failed sync fails the file as a failed write does.
    void startWritebackOn(int fd) { writebackFd_ = fd; }

private:
    // Hands the pending block to the writer's thread, once the block before it is written.
    void handOver();
    // Waits until the writer's threads have checked all but `left` of the blocks they were given
    // (with 0: and written them all); throws their failure.
    void waitWritten(std::size_t left = 0);
    void notifyAll();  // every waiter, for stopping and failures
    void writeLoop();
    void encodeLoop();
    // The thread that makes what was written durable, one fdatasync per request.
    void syncLoop();
    // Hands the checked block (pending_, removed_) to the encoding thread.
    void queueEncoding(sf_count_t position, sf_count_t count);
    // The work on one block: `count` frames at `position`, `block` one channel after another.
    void flush(sf_count_t position, sf_count_t count, const std::vector<float>& block);
    // Throws for the first sample, in file order, that is not a finite number (the input's
    // sample before the output's at the same place). Returns only if there is none.
    void reportInvalidSample(sf_count_t position, sf_count_t count) const;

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
    // The writer's thread: the blocks handed to it (each taken from latest_ by a swap) and not
    // yet written, a ring of kQueuedBlocks from queueHead_ on, and its state.
    struct QueuedBlock {
        std::vector<float> samples;   // one channel after another; to be encoded: interleaved
        std::vector<float> residual;  // to be encoded: the residual, interleaved
        sf_count_t position = 0;
        sf_count_t count = 0;
    };
    // Encodes and writes one block.
    void encode(const QueuedBlock& block);
    static constexpr std::size_t kQueuedBlocks = 32;
    static constexpr std::size_t kEncodedBlocks = 8;
    std::vector<QueuedBlock> queue_;
    std::size_t queueHead_ = 0;
    std::size_t queued_ = 0;
    std::vector<QueuedBlock> encodeQueue_;  // checked blocks, for the encoding thread
    std::size_t encodeHead_ = 0;
    std::size_t encodeQueued_ = 0;
    // One mutex over the queues and flags; each kind of waiter sleeps on a condition of its own,
    // so that a change wakes only the thread that waits for it (once per block of each queue, not
    // every thread at every change).
    std::mutex mutex_;
    std::condition_variable queuedCv_;    // the writer's thread: a block to check, or stopping
    std::condition_variable encodeCv_;    // the encoding thread: a block to encode, or stopping
    std::condition_variable syncCv_;      // the syncing thread: a sync asked for, or stopping
    std::condition_variable progressCv_;  // room in a queue, a block or a sync done, a failure
    bool stopping_ = false;
    std::exception_ptr failure_;  // the first block that failed, rethrown on the effect's side
    std::vector<const float*> latestChannels_;  // each channel's start in the block written
    std::vector<float> pending_;   // the same block interleaved, as it is written
    std::vector<float> input_;     // interleaved, the input under the pending block
    std::vector<float> removed_;   // interleaved residual
    OutputReport report_;
    BlockObserver observer_;
    int writebackFd_ = -1;
    sf_count_t writtenSinceWriteback_ = 0;  // frames
    sf_count_t writtenSinceSync_ = 0;       // frames
    bool syncWanted_ = false;  // a sync is asked for (under mutex_)
    bool syncing_ = false;     // one is running
    std::thread thread_;   // started with the first block, joined by the destructor
    std::thread encoder_;  // started by thread_ with its first block, joined by the destructor
    std::thread syncer_;   // started by encoder_ when a sync is first due, joined by the destructor
};

}  // namespace hushmark::cli
