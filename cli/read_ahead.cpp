// The read-ahead thread and its ring of decoded blocks, under one mutex; the copies out of a
// block are made outside it (the thread never touches a block that is ready).
#include "cli/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace hushmark::cli {

ReadAhead::ReadAhead(SoundFile& file, sf_count_t position, sf_count_t frames, sf_count_t blockFrames,
                     std::size_t blocks)
    : file_(file), channels_(static_cast<std::size_t>(file.channels())), frames_(frames),
      blockFrames_(std::max<sf_count_t>(blockFrames, 1)), position_(position), decodePosition_(position),
      ring_(std::max<std::size_t>(blocks, 1)) {}

ReadAhead::~ReadAhead() {
    {
        // stopping_ changes under the mutex so that the thread cannot test it, miss the notify and
        // then sleep for good. A block being decoded is finished before the join returns.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::decodeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A failed block ends the decoding but not the thread, which sleeps here until restart
        // clears failed_ or the destructor sets stopping_.
        room_.wait(lock, [this] {
            return stopping_ || (!failed_ && decodePosition_ < frames_ && count_ < ring_.size());
        });
        if (stopping_) return;
        // The first slot behind the ready blocks: with 4 slots, head_ 3 and count_ 2 it is slot 1.
        // take may move head_ on while this block is decoded, but it lowers count_ by as much, so
        // the slot stays the same.
        Block& block = ring_[(head_ + count_) % ring_.size()];
        const sf_count_t frames = std::min(blockFrames_, frames_ - decodePosition_);
        // Tells restart that the file is in use, since the mutex is free during the slow read.
        decoding_ = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            interleaved_.resize(static_cast<std::size_t>(frames) * channels_);
            file_.readFrames(interleaved_.data(), frames);
            block.samples.resize(static_cast<std::size_t>(frames) * channels_);
            planes_.resize(channels_);
            for (std::size_t ch = 0; ch < channels_; ++ch) planes_[ch] = block.samples.data() + ch * static_cast<std::size_t>(frames);
            deinterleave(interleaved_.data(), static_cast<std::size_t>(frames), channels_, planes_.data());
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        decoding_ = false;
        block.frames = failure ? 0 : frames;
        block.failure = failure;
        if (failure) {
            failed_ = true;
        } else {
            decodePosition_ += frames;
        }
        ++count_;
        ready_.notify_all();
    }
}

void ReadAhead::take(sf_count_t count, float* const* channels) {
    if (count <= 0) return;
    if (position_ + count > frames_) {
        throw FileError(quoted(file_.name()) + ": reading beyond the end at frame " + std::to_string(position_));
    }
    // Started here rather than in the constructor, so a restart before the first read seeks with
    // no thread running.
    if (!thread_.joinable()) thread_ = std::thread(&ReadAhead::decodeLoop, this);
    sf_count_t done = 0;
    while (done < count) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return count_ > 0; });
        Block& block = ring_[head_];
        // The failed block stays at the head, so later reads throw the same error until restart
        // empties the ring.
        if (block.failure) std::rethrow_exception(block.failure);
        // A request may span blocks: 300 frames wanted with 100 left in the head block take 100
        // now and 200 on the next pass.
        const sf_count_t n = std::min(count - done, block.frames - offset_);
        lock.unlock();
        if (channels != nullptr) {
            for (std::size_t ch = 0; ch < channels_; ++ch) {
                const float* from = block.samples.data() + ch * static_cast<std::size_t>(block.frames) +
                                    static_cast<std::size_t>(offset_);
                std::memcpy(channels[ch] + done, from, static_cast<std::size_t>(n) * sizeof(float));
            }
        }
        lock.lock();
        offset_ += n;
        done += n;
        if (offset_ == block.frames) {
            head_ = (head_ + 1) % ring_.size();
            --count_;
            offset_ = 0;
            // With 4 slots the thread is woken once 2 ready blocks remain; with a single slot,
            // once it is empty (0 <= 0).
            const bool refill = count_ <= ring_.size() / 2;
            lock.unlock();
            if (refill) room_.notify_one();
        }
    }
    position_ += count;
}

void ReadAhead::read(sf_count_t count, float* const* channels) { take(count, channels); }

void ReadAhead::skip(sf_count_t count) { take(count, nullptr); }

void ReadAhead::restart(sf_count_t position) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread is between blocks while the lock is held and it is not decoding: the file is
    // free to seek.
    ready_.wait(lock, [this] { return !decoding_; });
    // Resetting the indices keeps the blocks' sample buffers for reuse, and clearing failed_ lets
    // decodeLoop go on after an error.
    head_ = 0;
    count_ = 0;
    offset_ = 0;
    failed_ = false;
    file_.seek(position);
    position_ = position;
    decodePosition_ = position;
    lock.unlock();
    room_.notify_all();
}

}  // namespace hushmark::cli
