#include "cli/block_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace hushmark::cli {

namespace {

// The number of the `n` samples that an integer format clips when it writes them. Plain PCM: the
// value scaled by `fullScale` rounds beyond [-fullScale, fullScale - 1] (rounding half to even,
// so fullScale - 0.5 already rounds up to fullScale); other integer codecs: beyond [-1, 1].
// Written without branches, so that the loop runs in vector registers.
sf_count_t countClips(const float* samples, std::size_t n, double fullScale) {
    sf_count_t clipped = 0;
    if (fullScale <= 0.0) {
        for (std::size_t k = 0; k < n; ++k) clipped += static_cast<int>(samples[k] > 1.0f) | static_cast<int>(samples[k] < -1.0f);
        return clipped;
    }
    const double high = fullScale - 0.5;
    const double low = -fullScale - 0.5;
    for (std::size_t k = 0; k < n; ++k) {
        const double scaled = static_cast<double>(samples[k]) * fullScale;
        clipped += static_cast<int>(scaled >= high) | static_cast<int>(scaled < low);
    }
    return clipped;
}

// Whether all `n` samples are finite numbers: no infinity and no NaN, i.e. no sample whose
// exponent bits are all set. One pass without branches; the rare failure is located afterwards.
bool allFinite(const float* samples, std::size_t n) {
    std::uint32_t special = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + k, sizeof bits);
        special |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return special == 0;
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
            throw FileError("'" + original_.name() + "': the file holds an invalid sample (not a finite number) at frame " +
                            std::to_string(pendingPosition_ + static_cast<sf_count_t>(k / nch)) + ", channel " +
                            std::to_string(k % nch + 1));
        }
        if (!std::isfinite(pending_[k])) {
            throw FileError("'" + output_.name() + "': the plug-in produced an invalid sample (not a finite number) at frame " +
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
    const float* latest = latest_.data();
    if (nch == 1) {
        std::memcpy(out, latest, items * sizeof(float));
    } else if (nch == 2) {
        const float* left = latest;
        const float* right = latest + frames;
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
    } else {
        for (std::size_t ch = 0; ch < nch; ++ch) {
            const float* samples = latest + ch * frames;
            for (std::size_t i = 0; i < frames; ++i) out[i * nch + ch] = samples[i];
        }
    }
    const float* in = input_.data();

    // The block is checked in separate passes, each a plain loop over the interleaved samples:
    // every figure is computed from the same samples with the same operations as one combined
    // loop would, and the sums still add in file order (sample by sample, channel by channel).
    if (!allFinite(in, items) || !allFinite(out, items)) reportInvalidSample();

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

    if (countOutputClips_) report_.clippedSamples += countClips(out, items, outputScale_);
    if (residual_ != nullptr) {
        removed_.resize(items);
        float* removed = removed_.data();
        for (std::size_t k = 0; k < items; ++k) removed[k] = in[k] - out[k];
        if (countResidualClips_) report_.clippedResidualSamples += countClips(removed, items, residualScale_);
    }
    output_.writeFrames(out, pendingCount_);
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
