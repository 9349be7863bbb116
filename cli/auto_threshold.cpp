#include "cli/auto_threshold.h"

#include <algorithm>
#include <cmath>

namespace hushmark::cli {

namespace {

// The frames' best margins of one channel, the frames without a candidate left out.
std::vector<double> bestMargins(const ChannelMargins& channel) {
    std::vector<double> best;
    std::size_t next = 0;
    for (const std::int32_t count : channel.frameSegments) {
        const auto n = static_cast<std::size_t>(std::max(count, 0));
        double top = -INFINITY;
        for (std::size_t k = next; k < next + n && k < channel.margins.size(); ++k) {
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
    double chosen = rule.defaultThreshold;
    for (const ChannelMargins& channel : channels) {
        const std::vector<double> best = bestMargins(channel);
        if (best.empty()) continue;  // no threshold takes anything in this channel
        chosen = std::min(chosen, quantileOf(best, rule.quantile) - rule.stepBelow);
    }
    return static_cast<float>(std::max(chosen, static_cast<double>(rule.lowest)));
}

}  // namespace hushmark::cli
