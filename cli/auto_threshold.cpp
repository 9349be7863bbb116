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

}  // namespace

float chooseThreshold(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule) {
    bool counted = false;
    double chosen = rule.highest;
    for (const ChannelMargins& channel : channels) {
        const std::vector<double> best = bestMargins(channel);
        if (best.empty()) continue;  // no threshold takes anything in this channel
        const double value = quantileOf(best, rule.quantile) - rule.stepBelow;
        if (value < rule.lowest) continue;
        chosen = std::min(chosen, value);
        counted = true;
    }
    if (counted) return static_cast<float>(chosen);
    // Nothing the rule trusts as noise: a threshold above every margin, so that nothing is taken
    // (the plug-in's default when that lies above them already).
    float highestMargin = -INFINITY;
    for (const ChannelMargins& channel : channels) {
        for (const float margin : channel.margins) {
            if (std::isfinite(margin)) highestMargin = std::max(highestMargin, margin);
        }
    }
    if (highestMargin < rule.defaultThreshold) return rule.defaultThreshold;
    return std::nextafter(highestMargin, INFINITY);
}

}  // namespace hushmark::cli
