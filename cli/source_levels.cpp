#include "cli/source_levels.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "cli/offline_session.h"

namespace hushmark::cli {

SourceLevels::SourceLevels(int channels, sf_count_t frames, std::int64_t block)
    : channels_(channels), frames_(frames), block_(std::max<std::int64_t>(block, 1)),
      energies_(static_cast<std::size_t>(channels),
                std::vector<float>(static_cast<std::size_t>((frames + block_ - 1) / block_), 0.0f)),
      open_(static_cast<std::size_t>(channels), 0.0) {}

std::int64_t SourceLevels::blockFor(const EffectParameters& parameters) {
    const auto frame = static_cast<std::int64_t>(parameters.frameLength);
    const auto length = static_cast<std::int64_t>(parameters.segmentLength);
    const auto hop = length - static_cast<std::int64_t>(parameters.segmentOverlap);
    // Frames start (frame - shared) apart and end frame after their start; segments start hop
    // apart and are length long. A frame longer than the file is cut to the file's end, which is
    // where the last block ends anyway.
    std::int64_t block = std::gcd(std::gcd(frame - kSharedFrameSamples, frame), std::gcd(hop, length));
    return std::max<std::int64_t>(block, 32);
}

void SourceLevels::add(sf_count_t position, sf_count_t count, const float* const* channels) {
    // Only the positions that continue the counted ones: those before were counted already, and
    // a stretch beyond would leave a gap (complete() then says so).
    const sf_count_t end = std::min(position + count, frames_);
    if (position > counted_ || end <= counted_) return;
    const auto nch = static_cast<std::size_t>(channels_);
    for (sf_count_t at = counted_; at < end;) {
        // Up to the end of the block `at` lies in, or of what was handed over.
        const sf_count_t blockEnd = std::min<sf_count_t>((at / block_ + 1) * block_, frames_);
        const sf_count_t stop = std::min(blockEnd, end);
        for (std::size_t ch = 0; ch < nch; ++ch) {
            const float* x = channels[ch] + (at - position);
            double sum = open_[ch];
            for (sf_count_t i = 0; i < stop - at; ++i) sum += static_cast<double>(x[i]) * x[i];
            open_[ch] = sum;
        }
        if (stop == blockEnd) {
            const auto b = static_cast<std::size_t>(at / block_);
            for (std::size_t ch = 0; ch < nch; ++ch) {
                energies_[ch][b] = static_cast<float>(open_[ch]);
                open_[ch] = 0.0;
            }
        }
        at = stop;
    }
    counted_ = end;
}

bool SourceLevels::fits(std::int64_t start, std::int64_t end) const {
    return start >= 0 && start < end && end <= frames_ && start % block_ == 0 && (end % block_ == 0 || end == frames_);
}

double SourceLevels::meanPower(int channel, std::int64_t start, std::int64_t end) const {
    if (!fits(start, end) || channel < 0 || channel >= channels_) return NAN;
    const std::vector<float>& e = energies_[static_cast<std::size_t>(channel)];
    double sum = 0.0;
    for (std::int64_t b = start / block_; b * block_ < end; ++b) sum += e[static_cast<std::size_t>(b)];
    return sum / static_cast<double>(end - start);
}

}  // namespace hushmark::cli
