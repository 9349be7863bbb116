#include "cli/block_writer.h"

#include <cmath>
#include <string>

namespace hushmark::cli {

namespace {

// Whether an integer format clips `x` when it is written. Plain PCM: the value scaled by
// `fullScale` rounds beyond [-fullScale, fullScale - 1] (rounding half to even, so fullScale - 0.5
// already rounds up to fullScale); other integer codecs: beyond [-1, 1].
bool clipsWhenWritten(float x, double fullScale) {
    if (fullScale <= 0.0) return x > 1.0f || x < -1.0f;
    const double scaled = static_cast<double>(x) * fullScale;
    return scaled >= fullScale - 0.5 || scaled < -fullScale - 0.5;
}

}  // namespace

BlockWriter::BlockWriter(SoundFile& original, SoundFile& output, SoundFile* residual)
    : original_(original), output_(output), residual_(residual), channels_(output.channels()),
      countOutputClips_(!holdsValuesBeyondFullScale(output.info().format)),
      countResidualClips_(residual != nullptr && !holdsValuesBeyondFullScale(residual->info().format)),
      outputScale_(pcmFullScale(output.info().format)),
      residualScale_(residual != nullptr ? pcmFullScale(residual->info().format) : 0.0) {
    report_.channelChanged.assign(static_cast<std::size_t>(channels_), false);
}

void BlockWriter::accept(sf_count_t position, sf_count_t count, const float* const* channels) {
    if (count <= 0) return;
    const bool sameBlock = pendingCount_ > 0 && position == pendingPosition_;
    if (!sameBlock) {
        const sf_count_t expected = pendingPosition_ + pendingCount_;
        if (position != expected) {
            throw FileError("'" + output_.name() + "': the plug-in wrote frames " + std::to_string(position) + " to " +
                            std::to_string(position + count - 1) + " where frame " + std::to_string(expected) +
                            " was due (blocks out of order)");
        }
        flush();
        pendingPosition_ = position;
    }
    pendingCount_ = count;
    const auto nch = static_cast<std::size_t>(channels_);
    pending_.resize(static_cast<std::size_t>(count) * nch);
    for (std::size_t ch = 0; ch < nch; ++ch) {
        const float* samples = channels[ch];
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) pending_[i * nch + ch] = samples[i];
    }
}

void BlockWriter::flush() {
    if (pendingCount_ == 0) return;
    const auto nch = static_cast<std::size_t>(channels_);
    const std::size_t items = static_cast<std::size_t>(pendingCount_) * nch;
    input_.resize(items);
    original_.seek(pendingPosition_);
    original_.readFrames(input_.data(), pendingCount_);
    if (residual_ != nullptr) removed_.resize(items);
    for (std::size_t k = 0; k < items; ++k) {
        const float out = pending_[k];
        if (!std::isfinite(input_[k])) {
            // A damaged float file: the plug-in passes such samples through, but they are the
            // input's fault, and writing them on would only spread the damage.
            throw FileError("'" + original_.name() + "': the file holds an invalid sample (not a finite number) at frame " +
                            std::to_string(pendingPosition_ + static_cast<sf_count_t>(k / nch)) + ", channel " +
                            std::to_string(k % nch + 1));
        }
        if (!std::isfinite(out)) {
            throw FileError("'" + output_.name() + "': the plug-in produced an invalid sample (not a finite number) at frame " +
                            std::to_string(pendingPosition_ + static_cast<sf_count_t>(k / nch)) + ", channel " +
                            std::to_string(k % nch + 1));
        }
        if (out != input_[k]) report_.channelChanged[k % nch] = true;
        const double difference = static_cast<double>(input_[k]) - static_cast<double>(out);
        report_.inputEnergy += static_cast<double>(input_[k]) * static_cast<double>(input_[k]);
        report_.removedEnergy += difference * difference;
        if (countOutputClips_ && clipsWhenWritten(out, outputScale_)) ++report_.clippedSamples;
        if (residual_ != nullptr) {
            removed_[k] = input_[k] - out;
            if (countResidualClips_ && clipsWhenWritten(removed_[k], residualScale_)) ++report_.clippedResidualSamples;
        }
    }
    output_.writeFrames(pending_.data(), pendingCount_);
    if (residual_ != nullptr) residual_->writeFrames(removed_.data(), pendingCount_);
    report_.frames = pendingPosition_ + pendingCount_;
    pendingPosition_ += pendingCount_;
    pendingCount_ = 0;
}

void BlockWriter::finish() {
    flush();
    if (report_.frames != original_.frames()) {
        throw FileError("'" + output_.name() + "': the plug-in delivered " + std::to_string(report_.frames) + " of " +
                        std::to_string(original_.frames()) + " frames");
    }
}

}  // namespace hushmark::cli
