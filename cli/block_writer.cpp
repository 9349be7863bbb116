#include "cli/block_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace hushmark::cli {

namespace {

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
ClipBounds clipBounds(double fullScale) {
    if (fullScale <= 0.0) return {std::nextafter(1.0f, 2.0f), -1.0f};
    return {floatAtOrAbove(1.0 - 0.5 / fullScale), floatAtOrAbove(-1.0 - 0.5 / fullScale)};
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
        flush();
        pendingPosition_ = position;
    }
    pendingCount_ = count;
    // Every call replaces the whole block; the copy keeps the channels apart (plain copies), and
    // flush interleaves the last one only once.
    const auto nch = static_cast<std::size_t>(channels_);
    const auto frames = static_cast<std::size_t>(count);
    latest_.resize(frames * nch);
    for (std::size_t ch = 0; ch < nch; ++ch) std::memcpy(latest_.data() + ch * frames, channels[ch], frames * sizeof(float));
}

void BlockWriter::reportInvalidSample() const {
    const auto nch = static_cast<std::size_t>(channels_);
    const std::size_t items = static_cast<std::size_t>(pendingCount_) * nch;
    for (std::size_t k = 0; k < items; ++k) {
        if (!std::isfinite(input_[k])) {
            // A damaged float file: the plug-in passes such samples through, but they are the
            // input's fault, and writing them on would only spread the damage.
            throw FileError(quoted(original_.name()) + ": the file holds an invalid sample (not a finite number) at frame " +
                            std::to_string(pendingPosition_ + static_cast<sf_count_t>(k / nch)) + ", channel " +
                            std::to_string(k % nch + 1));
        }
        if (!std::isfinite(pending_[k])) {
            throw FileError(quoted(output_.name()) + ": the plug-in produced an invalid sample (not a finite number) at frame " +
                            std::to_string(pendingPosition_ + static_cast<sf_count_t>(k / nch)) + ", channel " +
                            std::to_string(k % nch + 1));
        }
    }
}

void BlockWriter::flush() {
    if (pendingCount_ == 0) return;
    const auto nch = static_cast<std::size_t>(channels_);
    const auto frames = static_cast<std::size_t>(pendingCount_);
    const std::size_t items = frames * nch;
    input_.resize(items);
    original_.seek(pendingPosition_);
    original_.readFrames(input_.data(), pendingCount_);

    pending_.resize(items);
    float* out = pending_.data();
    latestChannels_.resize(nch);
    for (std::size_t ch = 0; ch < nch; ++ch) latestChannels_[ch] = latest_.data() + ch * frames;
    interleave(latestChannels_.data(), frames, nch, out);
    const float* in = input_.data();

    // The block is checked in separate passes, each a plain loop over the interleaved samples
    // that gives the figure one combined loop would: the sums still add in file order (frame by
    // frame, channel by channel), and the clip test is the exact float form of the double one.
    if ((checkInput_ && !allFinite(in, items)) || !allFinite(out, items)) reportInvalidSample();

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
    if (observer_) observer_(pendingPosition_, pendingCount_, in, out);
    output_.writeFrames(out, pendingCount_);
    if (residual_ != nullptr) residual_->writeFrames(removed_.data(), pendingCount_);
    report_.frames = pendingPosition_ + pendingCount_;
    pendingPosition_ += pendingCount_;
    pendingCount_ = 0;
}

void BlockWriter::finish() {
    flush();
    if (report_.frames != original_.frames()) {
        throw FileError(quoted(output_.name()) + ": the plug-in delivered " + std::to_string(report_.frames) + " of " +
                        std::to_string(original_.frames()) + " frames");
    }
}

}  // namespace hushmark::cli
