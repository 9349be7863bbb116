#include "cli/auto_threshold.h"

#include <algorithm>
#include <cmath>

namespace hushmark::cli {

namespace {

// The frames' best margins of one channel, the frames without a candidate left out.
std::vector<double> bestMargins(const ChannelMargins& channel) {
    std::vector<double> best;
    std::size_t next = 0;
    for (std::size_t j = 0; j < channel.frameSegments.size(); ++j) {
        const auto n = static_cast<std::size_t>(std::max(channel.frameSegments[j], 0));
        std::size_t counted = n;
        if (n > 1 && j < channel.frameLengths.size()) {
            const auto lastEnd = static_cast<std::int64_t>(n - 1) * channel.hop + channel.segmentLength;
            if (lastEnd > channel.frameLengths[j]) counted = n - 1;  // the last one runs past the frame's end
        }
        double top = -INFINITY;
        for (std::size_t k = next; k < next + counted && k < channel.margins.size(); ++k) {
            if (std::isfinite(channel.margins[k])) top = std::max(top, static_cast<double>(channel.margins[k]));
        }
        if (std::isfinite(top)) best.push_back(top);
        next += n;
    }
    return best;
}

// The q-quantile of values (not empty), by linear interpolation between the sorted values.
double quantileOf(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (position - static_cast<double>(below)) * (values[above] - values[below]);
}

// The smallest value that is a number, at most `highest`; not a number when there is none.
double smallestOf(const std::vector<double>& values, double highest) {
    double chosen = NAN;
    for (const double v : values) {
        if (!std::isnan(v)) chosen = std::isnan(chosen) ? v : std::min(chosen, v);
    }
    return std::isnan(chosen) ? chosen : std::min(chosen, highest);
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> noiseRanges(const ChannelMargins& channel, float threshold) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::size_t next = 0;
    const std::size_t frames = std::min({channel.frameSegments.size(), channel.frameLengths.size(),
                                         channel.frameStarts.size(), channel.ownedStarts.size(),
                                         channel.ownedLengths.size()});
    for (std::size_t j = 0; j < frames; ++j) {
        const auto n = static_cast<std::size_t>(std::max(channel.frameSegments[j], 0));
        const std::int64_t start = channel.frameStarts[j];
        const std::int64_t frameEnd = start + channel.frameLengths[j];
        const std::int64_t ownedFrom = channel.ownedStarts[j];
        const std::int64_t ownedTo = ownedFrom + channel.ownedLengths[j];
        for (std::size_t k = 0; k < n && next + k < channel.margins.size(); ++k) {
            if (!(channel.margins[next + k] >= threshold)) continue;
            const std::int64_t from = std::max(start + static_cast<std::int64_t>(k) * channel.hop, ownedFrom);
            const std::int64_t to =
                std::min({start + static_cast<std::int64_t>(k) * channel.hop + channel.segmentLength, frameEnd, ownedTo});
            if (from >= to) continue;
            // Segments start in order, so a range overlaps or follows the last one.
            if (!ranges.empty() && from <= ranges.back().second) {
                ranges.back().second = std::max(ranges.back().second, to);
            } else {
                ranges.emplace_back(from, to);
            }
        }
        next += n;
    }
    return ranges;
}

double NoiseContrast::decibels() const {
    if (noiseSamples <= 0 || otherSamples <= 0 || !(noiseEnergy > 0.0) || !(otherEnergy > 0.0)) return NAN;
    return 10.0 * std::log10((otherEnergy / static_cast<double>(otherSamples)) /
                             (noiseEnergy / static_cast<double>(noiseSamples)));
}

std::vector<double> channelValues(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule) {
    std::vector<double> values;
    for (const ChannelMargins& channel : channels) {
        const std::vector<double> best = bestMargins(channel);
        double value = NAN;
        if (!best.empty()) value = quantileOf(best, rule.quantile) - rule.stepBelow;
        values.push_back(value >= rule.lowest ? value : NAN);
    }
    return values;
}

float chooseThreshold(const std::vector<ChannelMargins>& channels,
                      const std::function<std::vector<NoiseContrast>(float)>& measure,
                      const AutoThresholdRule& rule) {
    std::vector<double> values = channelValues(channels, rule);
    const double first = smallestOf(values, rule.highest);
    if (std::isnan(first)) return rule.defaultThreshold;
    const std::vector<NoiseContrast> contrasts = measure(static_cast<float>(first));
    for (std::size_t ch = 0; ch < values.size(); ++ch) {
        // A channel in which the threshold takes nothing, or everything, or what is not quieter
        // than the rest, keeps no value (a NaN contrast fails the comparison).
        if (ch >= contrasts.size() || !(contrasts[ch].decibels() >= rule.quieterBy)) values[ch] = NAN;
    }
    const double chosen = smallestOf(values, rule.highest);
    return std::isnan(chosen) ? rule.defaultThreshold : static_cast<float>(chosen);
}

}  // namespace hushmark::cli
