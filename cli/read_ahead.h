// ReadAhead: decodes a sound file on a thread of its own, a few blocks ahead of its reader.
//
// The thread reads the file in order, in blocks of `blockFrames` frames, and splits each block
// into one array per channel, up to `blocks` blocks ahead; the reader then only copies. Reading
// starts where the file stands (nothing is sought until restart). restart seeks to a frame and
// drops what was decoded ahead. A block the file cannot give (a failed read, a file that ends
// early) is kept in order with its error, which the read that reaches it throws; the thread
// decodes nothing after it. Memory: `blocks` blocks of every channel, and one interleaved block.
//
// One reader: read, skip and restart must not be called from several threads at once. The
// file is the thread's while the ReadAhead lives; the destructor stops and joins the thread.
#pragma once

#include <sndfile.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/sound_file.h"

namespace hushmark::cli {

class ReadAhead {
public:
    // `position`: the frame the file stands at; `frames`: where it ends.
    ReadAhead(SoundFile& file, sf_count_t position, sf_count_t frames, sf_count_t blockFrames, std::size_t blocks);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next frame read gives.
    sf_count_t position() const { return position_; }
    // The next `count` frames: channels[ch][i] for i < count. Throws the file's error when a
    // frame among them could not be decoded, FileError beyond the end.
    void read(sf_count_t count, float* const* channels);
    // Passes over the next `count` frames (they are still decoded).
    void skip(sf_count_t count);
    // Seeks the file to `position` and decodes from there on. Throws the seek's error.
    void restart(sf_count_t position);

private:
    struct Block {
        std::vector<float> samples;  // one channel after another, `frames` each
        sf_count_t frames = 0;
        std::exception_ptr failure;  // the block could not be decoded
    };
    // Copies the next `count` frames into channels (at `offset` each), or only passes over them
    // when channels is null.
    void take(sf_count_t count, float* const* channels);
    void decodeLoop();

    SoundFile& file_;
    const std::size_t channels_;
    const sf_count_t frames_;
    const sf_count_t blockFrames_;
    sf_count_t position_;       // the reader's next frame
    sf_count_t decodePosition_; // the thread's next frame
    std::vector<Block> ring_;   // ready blocks: count_ from head_ on
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    sf_count_t offset_ = 0;     // frames of the head block already taken
    bool decoding_ = false;     // the thread is decoding a block, outside the lock
    bool failed_ = false;       // a block failed: nothing more until restart
    bool stopping_ = false;
    std::vector<float> interleaved_;  // the thread's
    std::vector<float*> planes_;      // the thread's: where each channel of a block goes
    std::mutex mutex_;
    // The thread sleeps on room_ while the ring is full and is woken when half of it is free
    // again, so that it decodes several blocks for each time it wakes; the reader sleeps on
    // ready_ for the next block (or, in restart, for the thread to finish the one it decodes).
    std::condition_variable room_;
    std::condition_variable ready_;
    std::thread thread_;        // started by the first read
};

}  // namespace hushmark::cli
