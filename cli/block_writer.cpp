#include "cli/block_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace hushmark::cli {

namespace {

constexpr sf_count_t kWritebackSamples = 4 << 20;  // about 8 to 16 MB of 16- to 32-bit samples
// Made durable in the background after about every 16 to 32 MB written (a request made while a
// sync runs is served by the next one), so that the final fsync finds little left to do.
constexpr sf_count_t kSyncSamples = 2 * kWritebackSamples;

// The smallest float at or above `bound`.
float floatAtOrAbove(double bound) {
    const float nearest = static_cast<float>(bound);
    return static_cast<double>(nearest) >= bound ? nearest : std::nextafter(nearest, std::numeric_limits<float>::infinity());
}

// The samples an integer format clips when it writes them. Plain PCM: the value scaled by
// `fullScale` rounds beyond [-fullScale, fullScale - 1] (rounding half to even, so fullScale - 0.5
// already rounds up to fullScale), i.e. x * fullScale >= fullScale - 0.5 or x * fullScale <
// -fullScale - 0.5 in double; other integer codecs: x > 1 or x < -1.
//
// The test is made on the floats themselves. fullScale is a power of two, so in double x *
// fullScale >= fullScale - 0.5 exactly when x >= 1 - 0.5 / fullScale (both sides scaled by the
// same power of two, no rounding), and for a float x that holds exactly when x is at or above the
// smallest float at or above that bound; likewise x is below a bound exactly when it is below the
// smallest float at or above the bound (no float lies between the two), and x > 1 exactly when x
// is at or above the float after 1. Comparisons of floats with floats run in vector registers.
//
// A float no larger than the format's largest sample as it reads ((fullScale - 1) / fullScale,
// rounded to float) is not clipping: with 32 bits that rounds to 1 itself, which libsndfile writes
// back as the largest sample, so a full-scale sample that came through unchanged is not counted.
// For 8, 16 and 24 bits the largest sample is exact in float and below the bound above.
ClipBounds clipBounds(double fullScale) {
    if (fullScale <= 0.0) return {std::nextafter(1.0f, 2.0f), -1.0f};
    const float largest = static_cast<float>((fullScale - 1.0) / fullScale);
    return {std::max(floatAtOrAbove(1.0 - 0.5 / fullScale), std::nextafter(largest, 2.0f)),
            floatAtOrAbove(-1.0 - 0.5 / fullScale)};
}

sf_count_t countClips(const float* samples, std::size_t n, ClipBounds bounds) {
    std::int32_t clipped = 0;  // a block holds fewer than 2^31 samples
    for (std::size_t k = 0; k < n; ++k) {
        clipped += static_cast<std::int32_t>(samples[k] >= bounds.high) | static_cast<std::int32_t>(samples[k] < bounds.low);
    }
    return clipped;
}

}  // namespace

BlockWriter::BlockWriter(SoundFile& original, SoundFile& output, SoundFile* residual)
    : original_(original), output_(output), residual_(residual), channels_(output.channels()),
      checkInput_(!(pcmFullScale(original.info().format) > 0.0)),
      countOutputClips_(!holdsValuesBeyondFullScale(output.info().format)),
      countResidualClips_(residual != nullptr && !holdsValuesBeyondFullScale(residual->info().format)),
      outputClips_(clipBounds(pcmFullScale(output.info().format))),
      residualClips_(clipBounds(residual != nullptr ? pcmFullScale(residual->info().format) : 0.0)) {
    report_.channelChanged.assign(static_cast<std::size_t>(channels_), false);
    report_.channelSounds.assign(static_cast<std::size_t>(channels_), false);
    report_.channelClipped.assign(static_cast<std::size_t>(channels_), 0);
}

void BlockWriter::accept(sf_count_t position, sf_count_t count, const float* const* channels) {
    if (count <= 0) return;
    const bool sameBlock = pendingCount_ > 0 && position == pendingPosition_;
    if (!sameBlock) {
        const sf_count_t expected = pendingPosition_ + pendingCount_;
        if (position != expected) {
            throw FileError(quoted(output_.name()) + ": the plug-in wrote frames " + std::to_string(position) + " to " +
                            std::to_string(position + count - 1) + " where frame " + std::to_string(expected) +
                            " was due (blocks out of order)");
        }
        handOver();
        pendingPosition_ = position;
    }
    // Every call replaces the whole block; the copy keeps the channels apart (plain copies), and
    // flush interleaves the last one only once. A later call of the same block usually carries
    // the same samples in the channels written before: those are compared, and copied only
    // where they differ (a comparison writes nothing, so it costs less than the copy).
    const auto nch = static_cast<std::size_t>(channels_);
    const auto frames = static_cast<std::size_t>(count);
    const bool again = sameBlock && count == pendingCount_;
    pendingCount_ = count;
    latest_.resize(frames * nch);
    for (std::size_t ch = 0; ch < nch; ++ch) {
        float* held = latest_.data() + ch * frames;
        if (again && std::memcmp(held, channels[ch], frames * sizeof(float)) == 0) continue;
        std::memcpy(held, channels[ch], frames * sizeof(float));
    }
}

BlockWriter::~BlockWriter() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    notifyAll();
    if (thread_.joinable()) thread_.join();
    if (encoder_.joinable()) encoder_.join();  // started by thread_ only, so no more after its join
    if (syncer_.joinable()) syncer_.join();    // started by encoder_ only
}

void BlockWriter::notifyAll() {
    queuedCv_.notify_all();
    encodeCv_.notify_all();
    syncCv_.notify_all();
    progressCv_.notify_all();
}

void BlockWriter::waitWritten(std::size_t left) {
    std::unique_lock<std::mutex> lock(mutex_);
    progressCv_.wait(lock, [&] { return (queued_ <= left && (left > 0 || encodeQueued_ == 0)) || failure_; });
    if (failure_) std::rethrow_exception(failure_);
}

void BlockWriter::queueEncoding(sf_count_t position, sf_count_t count) {
    if (encodeQueue_.empty()) encodeQueue_.resize(kEncodedBlocks);
    if (!encoder_.joinable()) encoder_ = std::thread(&BlockWriter::encodeLoop, this);
    std::unique_lock<std::mutex> lock(mutex_);
    progressCv_.wait(lock, [this] { return encodeQueued_ < kEncodedBlocks || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    QueuedBlock& block = encodeQueue_[(encodeHead_ + encodeQueued_) % kEncodedBlocks];
    block.samples.swap(pending_);
    if (residual_ != nullptr) block.residual.swap(removed_);
    block.position = position;
    block.count = count;
    ++encodeQueued_;
    lock.unlock();
    encodeCv_.notify_one();
}

void BlockWriter::encodeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        encodeCv_.wait(lock, [this] { return encodeQueued_ > 0 || stopping_ || failure_; });
        if (encodeQueued_ == 0 || failure_ || stopping_) return;
        const QueuedBlock& block = encodeQueue_[encodeHead_];
        lock.unlock();
        std::exception_ptr failure;
        try {
            encode(block);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        encodeHead_ = (encodeHead_ + 1) % kEncodedBlocks;
        --encodeQueued_;
        if (failure && !failure_) {
            failure_ = failure;
            notifyAll();
        }
        progressCv_.notify_all();
    }
}

void BlockWriter::encode(const QueuedBlock& block) {
    output_.writeFrames(block.samples.data(), block.count);
    if (residual_ != nullptr) residual_->writeFrames(block.residual.data(), block.count);
    report_.frames = block.position + block.count;
    writtenSinceWriteback_ += block.count;
    if (writebackFd_ >= 0 && writtenSinceWriteback_ * channels_ >= kWritebackSamples) {
        // Asks the kernel to start writing what has been written so far, without waiting; a
        // failure here changes nothing (the final fsync still makes the result durable).
        ::sync_file_range(writebackFd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        writtenSinceWriteback_ = 0;
    }
    writtenSinceSync_ += block.count;
    if (writebackFd_ >= 0 && writtenSinceSync_ * channels_ >= kSyncSamples) {
        writtenSinceSync_ = 0;
        if (!syncer_.joinable()) syncer_ = std::thread(&BlockWriter::syncLoop, this);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            syncWanted_ = true;  // one sync covers all written before it starts: requests merge
        }
        syncCv_.notify_one();
    }
}

void BlockWriter::syncLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        syncCv_.wait(lock, [this] { return syncWanted_ || stopping_; });
        if (stopping_) return;  // the file is finished with, or given up
        syncWanted_ = false;
        syncing_ = true;
        lock.unlock();
        // The data written so far goes to the disk while the run goes on. A failure must not be
        // lost: the kernel reports a failed writeback once, to the first sync that asks, so the
        // final fsync might not see it again; it ends the run as a failed write would.
        const int result = ::fdatasync(writebackFd_);
        const int error = errno;
        lock.lock();
        syncing_ = false;
        if (result != 0 && !failure_) {
            failure_ = std::make_exception_ptr(
                FileError(quoted(output_.name()) + ": writing to disk failed: " + std::strerror(error)));
            notifyAll();
        }
        progressCv_.notify_all();
    }
}

void BlockWriter::handOver() {
    if (pendingCount_ == 0) return;
    waitWritten(kQueuedBlocks - 1);  // room for one more
    if (queue_.empty()) queue_.resize(kQueuedBlocks);
    if (!thread_.joinable()) thread_ = std::thread(&BlockWriter::writeLoop, this);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        QueuedBlock& block = queue_[(queueHead_ + queued_) % kQueuedBlocks];
        block.samples.swap(latest_);
        block.position = pendingPosition_;
        block.count = pendingCount_;
        ++queued_;
    }
    queuedCv_.notify_one();
    pendingPosition_ += pendingCount_;
    pendingCount_ = 0;
}

void BlockWriter::writeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queuedCv_.wait(lock, [this] { return queued_ > 0 || stopping_ || failure_; });
        // Destroyed without finish (the job failed): what is left is not wanted.
        if (queued_ == 0 || failure_ || stopping_) return;
        QueuedBlock& block = queue_[queueHead_];
        lock.unlock();
        std::exception_ptr failure;
        try {
            flush(block.position, block.count, block.samples);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        queueHead_ = (queueHead_ + 1) % kQueuedBlocks;
        --queued_;
        if (failure && !failure_) {
            failure_ = failure;
            notifyAll();
        }
        progressCv_.notify_all();
        // After a failed block nothing more is checked or written (the loop ends above).
    }
}

void BlockWriter::reportInvalidSample(sf_count_t position, sf_count_t count) const {
    const auto nch = static_cast<std::size_t>(channels_);
    const std::size_t items = static_cast<std::size_t>(count) * nch;
    for (std::size_t k = 0; k < items; ++k) {
        // A damaged float file: the plug-in passes such samples through, but they are the input's
        // fault, and writing them on would only spread the damage.
        const sf_count_t frame = position + static_cast<sf_count_t>(k / nch);
        const int channel = static_cast<int>(k % nch);
        if (!std::isfinite(input_[k])) throw FileError(invalidInputSample(original_, frame, channel));
        if (!std::isfinite(pending_[k])) throw FileError(invalidOutputSample(output_, frame, channel, pending_[k]));
    }
}

void BlockWriter::flush(sf_count_t position, sf_count_t count, const std::vector<float>& block) {
    const auto nch = static_cast<std::size_t>(channels_);
    const auto frames = static_cast<std::size_t>(count);
    const std::size_t items = frames * nch;
    input_.resize(items);
    original_.seek(position);
    original_.readFrames(input_.data(), count);

    pending_.resize(items);
    float* out = pending_.data();
    latestChannels_.resize(nch);
    for (std::size_t ch = 0; ch < nch; ++ch) latestChannels_[ch] = block.data() + ch * frames;
    interleave(latestChannels_.data(), frames, nch, out);
    const float* in = input_.data();

    // The block is checked in separate passes, each a plain loop over the interleaved samples
    // that gives the figure one combined loop would: the sums still add in file order (frame by
    // frame, channel by channel), and the clip test is the exact float form of the double one.
    if ((checkInput_ && !allFinite(in, items)) || !allFinite(out, items)) reportInvalidSample(position, count);

    for (std::size_t ch = 0; ch < nch; ++ch) {
        if (report_.channelSounds[ch]) continue;
        for (std::size_t k = ch; k < items; k += nch) {
            if (in[k] != 0.0f) {
                report_.channelSounds[ch] = true;
                break;
            }
        }
    }
    for (std::size_t ch = 0; ch < nch; ++ch) {
        if (report_.channelChanged[ch]) continue;  // once changed, a channel stays changed
        for (std::size_t k = ch; k < items; k += nch) {
            if (out[k] != in[k]) {
                report_.channelChanged[ch] = true;
                break;
            }
        }
    }

    // Two running double sums: each depends only on its own previous value, so they advance
    // side by side; the order of the additions is that of the samples in the file.
    double inputEnergy = report_.inputEnergy;
    double removedEnergy = report_.removedEnergy;
    for (std::size_t k = 0; k < items; ++k) {
        const double x = static_cast<double>(in[k]);
        const double difference = x - static_cast<double>(out[k]);
        inputEnergy += x * x;
        removedEnergy += difference * difference;
    }
    report_.inputEnergy = inputEnergy;
    report_.removedEnergy = removedEnergy;

    if (countOutputClips_) {
        const sf_count_t clipped = countClips(out, items, outputClips_);
        report_.clippedSamples += clipped;
        for (std::size_t k = 0; clipped > 0 && k < items; ++k) {  // rare: only blocks that clip
            if (out[k] >= outputClips_.high || out[k] < outputClips_.low) ++report_.channelClipped[k % nch];
        }
    }
    if (residual_ != nullptr) {
        removed_.resize(items);
        float* removed = removed_.data();
        for (std::size_t k = 0; k < items; ++k) removed[k] = in[k] - out[k];
        if (countResidualClips_) report_.clippedResidualSamples += countClips(removed, items, residualClips_);
    }
    if (observer_) observer_(position, count, in, out);
    queueEncoding(position, count);
}

void BlockWriter::finish() {
    handOver();
    waitWritten();
    {
        // A sync still running may yet fail.
        std::unique_lock<std::mutex> lock(mutex_);
        progressCv_.wait(lock, [this] { return (!syncWanted_ && !syncing_) || failure_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    if (report_.frames != original_.frames()) {
        throw FileError(quoted(output_.name()) + ": the plug-in delivered " + std::to_string(report_.frames) + " of " +
                        std::to_string(original_.frames()) + " frames");
    }
}

}  // namespace hushmark::cli
