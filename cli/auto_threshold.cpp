#include "cli/auto_threshold.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace hushmark::cli {

namespace {

// The index of each frame's first segment in the margin and power arrays.
std::vector<std::size_t> firstSegments(const ChannelMargins& channel) {
    std::vector<std::size_t> first;
    std::size_t next = 0;
    for (const std::int32_t n : channel.frameSegments) {
        first.push_back(next);
        next += static_cast<std::size_t>(std::max(n, 0));
    }
    return first;
}

std::size_t segmentCount(const ChannelMargins& channel, std::size_t frame) {
    return static_cast<std::size_t>(std::max(channel.frameSegments[frame], 0));
}

// The frames' best margins of one channel, the frames without a candidate left out.
std::vector<double> bestMargins(const ChannelMargins& channel) {
    std::vector<double> best;
    std::size_t next = 0;
    for (std::size_t j = 0; j < channel.frameSegments.size(); ++j) {
        const std::size_t n = segmentCount(channel, j);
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

// The smallest value that is a number; not a number when there is none.
double smallestOf(const std::vector<double>& values) {
    double chosen = NAN;
    for (const double v : values) {
        if (!std::isnan(v)) chosen = std::isnan(chosen) ? v : std::min(chosen, v);
    }
    return chosen;
}

// How many segments of the channel threshold t takes.
std::size_t takenAt(const ChannelMargins& channel, float t) {
    return static_cast<std::size_t>(
        std::count_if(channel.margins.begin(), channel.margins.end(), [t](float m) { return m >= t; }));
}

// Whether the frames' segment counts add up to the margins, and the levels (when given) to both.
bool wellFormed(const ChannelMargins& channel) {
    std::size_t total = 0;
    for (const std::int32_t n : channel.frameSegments) {
        if (n < 0) return false;
        total += static_cast<std::size_t>(n);
    }
    return total == channel.margins.size();
}

bool hasLevels(const ChannelMargins& channel) {
    return wellFormed(channel) && !channel.segmentPowers.empty() &&
           channel.segmentPowers.size() == channel.margins.size() &&
           channel.frameStarts.size() == channel.frameSegments.size() &&
           channel.frameLengths.size() == channel.frameSegments.size() && channel.sampleRate > 0.0;
}

// The smallest threshold above margin m: m itself is no longer taken. A threshold stays finite,
// as the parameter must.
float justAbove(float m) { return std::min(std::nextafter(m, INFINITY), FLT_MAX); }

// Step 6: threshold t raised above every finite margin of the channel that it would take.
float aboveEveryMargin(const ChannelMargins& channel, float t) {
    for (const float m : channel.margins) {
        if (std::isfinite(m) && m >= t) t = justAbove(m);
    }
    return t;
}

// Step 4 for one careful channel: the threshold raised until what it takes lies near the floor
// and the first frame that takes anything takes enough segments. Only finite margins can be left
// out by a threshold; a margin of +infinity is taken at any.
// floors: the channel's frameFloors.
float takeCarefully(const ChannelMargins& channel, const std::vector<double>& floors, const AutoThresholdRule& rule,
                    float threshold) {
    const std::vector<std::size_t> first = firstSegments(channel);
    const double factor = std::pow(10.0, rule.nearFloor / 10.0);
    float t = threshold;
    for (std::size_t j = 0; j < first.size(); ++j) {
        for (std::size_t i = first[j]; i < first[j] + segmentCount(channel, j); ++i) {
            const float m = channel.margins[i];
            // Louder than the floor allows (a frame without a floor holds digital silence only).
            if (std::isfinite(m) && m >= t && channel.segmentPowers[i] > floors[j] * factor) t = justAbove(m);
        }
    }
    // Raising it for one frame may leave the next frame with one segment: each frame that would
    // make the first profile from fewer segments takes nothing instead.
    for (std::size_t j = 0; j < first.size(); ++j) {
        std::int32_t taken = 0;
        float top = -INFINITY;
        for (std::size_t i = first[j]; i < first[j] + segmentCount(channel, j); ++i) {
            const float m = channel.margins[i];
            if (m >= t) {
                ++taken;
                if (std::isfinite(m)) top = std::max(top, m);
            }
        }
        if (taken == 0) continue;
        if (taken >= rule.firstSegments || !std::isfinite(top)) break;
        t = justAbove(top);
    }
    return t;
}

// Each segment's amplitude against its frame's floor: the square root of the power ratio (0 for
// digital silence and where the frame has no floor). floors: the channel's frameFloors.
std::vector<double> amplitudesOverFloor(const ChannelMargins& channel, const std::vector<double>& floors) {
    std::vector<double> out(channel.margins.size(), 0.0);
    const std::vector<std::size_t> first = firstSegments(channel);
    for (std::size_t j = 0; j < first.size(); ++j) {
        if (!(floors[j] > 0.0)) continue;
        for (std::size_t i = first[j]; i < first[j] + segmentCount(channel, j); ++i) {
            out[i] = std::sqrt(channel.segmentPowers[i] / floors[j]);
        }
    }
    return out;
}

// Step 5's model for threshold t, from the amplitudes of amplitudesOverFloor: each frame that takes
// anything estimates the noise as the mean amplitude of what it takes; the first estimate is the
// profile, each later one is blended in as the engine blends its spectra (0.8 of the profile, 0.2
// of the estimate). It stops at the first frame whose profile lies above `limit` (worst then tells
// no more than that), or whose first profile is made from fewer than `least` segments.
ProfileModel modelOf(const ChannelMargins& channel, const std::vector<double>& amplitudes, float t,
                     double limit = INFINITY, std::size_t least = 0) {
    ProfileModel model;
    double profile = 0.0;
    bool made = false;
    // Called for every candidate threshold: the frames' segments are walked in place, allocating
    // nothing.
    std::size_t end = 0;
    for (std::size_t j = 0; j < channel.frameSegments.size(); ++j) {
        const std::size_t begin = end;
        end += segmentCount(channel, j);
        std::size_t taken = 0;
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            if (channel.margins[i] >= t) {
                ++taken;
                sum += amplitudes[i];
            }
        }
        if (taken == 0) continue;
        const double estimate = sum / static_cast<double>(taken);
        if (!made) {
            profile = estimate;
            model.firstTaken = taken;
            made = true;
        } else {
            profile = 0.8 * profile + 0.2 * estimate;
        }
        if (!(profile <= model.worst)) model.worst = profile;  // a profile that is not a number too
        model.taken += taken;
        if (!(model.worst <= limit) || model.firstTaken < least) break;
    }
    return model;
}

// Counts of values by rank (a Fenwick tree): a value counted or uncounted, and the k-th smallest
// of those counted, each in O(log n).
class RankCounts {
public:
    explicit RankCounts(std::size_t ranks) : tree_(ranks + 1, 0) {
        while (top_ * 2 <= ranks) top_ *= 2;
    }
    void add(std::size_t rank, int change) {
        total_ += change;
        for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += change;
    }
    std::size_t total() const { return static_cast<std::size_t>(total_); }
    // The rank of the k-th smallest counted value (0-based; k < total()).
    std::size_t smallest(std::size_t k) const {
        std::size_t at = 0;
        auto left = static_cast<std::int64_t>(k);
        for (std::size_t step = top_; step > 0; step /= 2) {
            if (at + step < tree_.size() && tree_[at + step] <= left) {
                at += step;
                left -= tree_[at];
            }
        }
        return at;  // the first rank whose prefix count exceeds k
    }

private:
    std::vector<std::int64_t> tree_;
    std::int64_t total_ = 0;
    std::size_t top_ = 1;
};

}  // namespace

ProfileModel modelProfile(const ChannelMargins& channel, float t, const AutoThresholdRule& rule) {
    if (!hasLevels(channel)) return {};
    return modelOf(channel, amplitudesOverFloor(channel, frameFloors(channel, rule)), t);
}

SegmentSpan segmentSpan(const ChannelMargins& channel, std::size_t frame, std::int32_t k) {
    SegmentSpan span;
    span.start = channel.frameStarts[frame] + static_cast<std::int64_t>(k) * channel.hop;
    span.end = std::min(span.start + channel.segmentLength, channel.frameStarts[frame] + channel.frameLengths[frame]);
    return span;
}

namespace {

// A position in the channel with the mean power of the span centred on it.
struct Centre {
    double at;
    double power;
};

// For each frame j, the rule.floorQuantile quantile of the powers of the centres within reach of
// its span of segment centres, digital silence (power 0) left out: not a number where there are
// none. centres in the order of their positions.
std::vector<double> windowQuantiles(const ChannelMargins& channel, const std::vector<Centre>& centres,
                                    const std::vector<std::pair<double, double>>& frameSpans,
                                    const AutoThresholdRule& rule) {
    std::vector<double> floors(frameSpans.size(), NAN);
    // Each frame's stretch of centres, [from, to): it moves forward as the frames do, so the
    // powers in it are kept counted by rank and each frame's quantile read off the counts, in
    // O(log n) a frame. Sorting each stretch afresh cost a frame's neighbours for every frame:
    // with short frames (a hop of a few dozen samples) that was minutes for a short file.
    std::vector<double> sortedPowers;
    for (const Centre& c : centres) {
        if (c.power > 0.0) sortedPowers.push_back(c.power);
    }
    std::vector<std::size_t> byPower(sortedPowers.size());
    for (std::size_t i = 0; i < byPower.size(); ++i) byPower[i] = i;
    std::stable_sort(byPower.begin(), byPower.end(),
                     [&sortedPowers](std::size_t a, std::size_t b) { return sortedPowers[a] < sortedPowers[b]; });
    constexpr std::size_t kSilent = static_cast<std::size_t>(-1);  // digital silence: never counted
    std::vector<std::size_t> rankOf(centres.size(), kSilent);
    {
        std::vector<std::size_t> rankOfPositive(byPower.size());
        for (std::size_t r = 0; r < byPower.size(); ++r) rankOfPositive[byPower[r]] = r;
        std::size_t next = 0;
        for (std::size_t i = 0; i < centres.size(); ++i) {
            if (centres[i].power > 0.0) rankOf[i] = rankOfPositive[next++];
        }
    }
    std::sort(sortedPowers.begin(), sortedPowers.end());
    RankCounts window(sortedPowers.size());
    const auto move = [&](std::size_t i, int change) {
        if (rankOf[i] != kSilent) window.add(rankOf[i], change);
    };
    const double reach = rule.floorSeconds * channel.sampleRate;
    std::size_t from = 0;
    std::size_t to = 0;
    for (std::size_t j = 0; j < frameSpans.size(); ++j) {
        if (channel.frameSegments[j] <= 0) continue;
        const auto wantedFrom = static_cast<std::size_t>(
            std::lower_bound(centres.begin(), centres.end(), frameSpans[j].first - reach,
                             [](const Centre& c, double x) { return c.at < x; }) -
            centres.begin());
        const auto wantedTo = static_cast<std::size_t>(
            std::upper_bound(centres.begin(), centres.end(), frameSpans[j].second + reach,
                             [](double x, const Centre& c) { return x < c.at; }) -
            centres.begin());
        // Grown before it is shrunk, so that from <= to holds at every step.
        while (to < wantedTo) move(to++, +1);
        while (from > wantedFrom) move(--from, +1);
        while (from < wantedFrom) move(from++, -1);
        while (to > wantedTo) move(--to, -1);
        const std::size_t n = window.total();
        if (n == 0) continue;
        // As quantileOf does it, on the window's powers in order.
        const double position = rule.floorQuantile * static_cast<double>(n - 1);
        const auto below = static_cast<std::size_t>(std::floor(position));
        const std::size_t above = std::min(below + 1, n - 1);
        const double low = sortedPowers[window.smallest(below)];
        const double high = sortedPowers[window.smallest(above)];
        floors[j] = low + (position - static_cast<double>(below)) * (high - low);
    }
    return floors;
}

}  // namespace

std::int64_t passageLength(double rate, std::int64_t block, std::int64_t frames, const AutoThresholdRule& rule) {
    block = std::max<std::int64_t>(block, 1);
    const double wanted = std::clamp(rule.passageSeconds * rate / static_cast<double>(block), 1.0,
                                     std::max(1.0, static_cast<double>(frames / block)));
    return block * (std::isnan(wanted) ? 1 : std::llround(wanted));
}

std::vector<double> frameFloors(const ChannelMargins& channel, const AutoThresholdRule& rule) {
    if (!hasLevels(channel)) return std::vector<double>(channel.frameSegments.size(), NAN);
    // Every segment's centre with its power, in the order of the centres.
    std::vector<Centre> centres;
    std::vector<std::pair<double, double>> frameSpans;  // each frame's first and last centre
    const std::vector<std::size_t> first = firstSegments(channel);
    for (std::size_t j = 0; j < first.size(); ++j) {
        double low = INFINITY;
        double high = -INFINITY;
        for (std::int32_t k = 0; k < channel.frameSegments[j]; ++k) {
            const SegmentSpan s = segmentSpan(channel, j, k);
            const double at = 0.5 * static_cast<double>(s.start + s.end);
            centres.push_back({at, channel.segmentPowers[first[j] + static_cast<std::size_t>(k)]});
            low = std::min(low, at);
            high = std::max(high, at);
        }
        frameSpans.emplace_back(low, high);
    }
    std::stable_sort(centres.begin(), centres.end(), [](const Centre& a, const Centre& b) { return a.at < b.at; });
    std::vector<double> floors = windowQuantiles(channel, centres, frameSpans, rule);
    if (channel.passagePowers.empty() || channel.passageLength <= 0) return floors;
    // The short passages' floors, taken the same way.
    std::vector<Centre> passages;
    const auto length = static_cast<double>(channel.passageLength);
    for (std::size_t i = 0; i < channel.passagePowers.size(); ++i) {
        passages.push_back({(static_cast<double>(i) + 0.5) * length, channel.passagePowers[i]});
    }
    const std::vector<double> shortFloors = windowQuantiles(channel, passages, frameSpans, rule);
    // Where the passages' floor lies far below the segments', the segments' floor holds sound.
    const double gap = std::pow(10.0, rule.passageGap / 10.0);
    for (std::size_t j = 0; j < floors.size(); ++j) {
        if (floors[j] > shortFloors[j] * gap) floors[j] = shortFloors[j];
    }
    return floors;
}

namespace {

// levelContrast, from the channel's frameFloors.
double contrastOver(const ChannelMargins& channel, const std::vector<double>& frameFloors,
                    const AutoThresholdRule& rule) {
    if (!hasLevels(channel)) return NAN;
    std::vector<double> powers;
    for (const double p : channel.segmentPowers) {
        if (p > 0.0) powers.push_back(p);
    }
    std::vector<double> floors;
    for (const double f : frameFloors) {
        if (!std::isnan(f)) floors.push_back(f);
    }
    if (powers.empty() || floors.empty()) return NAN;
    const double floor = quantileOf(floors, 0.5);
    return 10.0 * std::log10(quantileOf(powers, rule.loudQuantile) / floor);
}

}  // namespace

double levelContrast(const ChannelMargins& channel, const AutoThresholdRule& rule) {
    return contrastOver(channel, frameFloors(channel, rule), rule);
}

bool silentBetweenSounds(const ChannelMargins& channel, const AutoThresholdRule& rule) {
    if (!hasLevels(channel)) return false;
    const std::vector<double>& powers = channel.segmentPowers;
    std::size_t firstSound = powers.size();
    std::size_t lastSound = 0;
    for (std::size_t i = 0; i < powers.size(); ++i) {
        if (powers[i] > 0.0) {
            firstSound = std::min(firstSound, i);
            lastSound = i;
        }
    }
    if (firstSound >= lastSound) return false;  // no sound at all, or a single segment of it
    // The frames that reach into [firstSound, lastSound], and those of them holding a digitally
    // silent segment strictly inside it.
    std::size_t frames = 0;
    std::size_t holding = 0;
    const std::vector<std::size_t> first = firstSegments(channel);
    for (std::size_t j = 0; j < first.size(); ++j) {
        const std::size_t from = first[j];
        const std::size_t to = from + segmentCount(channel, j);  // one past the frame's last
        if (to <= firstSound || from > lastSound) continue;
        ++frames;
        for (std::size_t i = std::max(from, firstSound + 1); i < std::min(to, lastSound); ++i) {
            if (powers[i] == 0.0) {
                ++holding;
                break;
            }
        }
    }
    if (2 * holding > frames) return true;
    // Or silence takes so much of the time between the sounds that the floor over it is silence.
    const std::vector<double> between(powers.begin() + static_cast<std::ptrdiff_t>(firstSound),
                                      powers.begin() + static_cast<std::ptrdiff_t>(lastSound) + 1);
    return quantileOf(between, rule.floorQuantile) == 0.0;
}

namespace {

// channelValues, from each channel's frameFloors.
std::vector<double> valuesOver(const std::vector<ChannelMargins>& channels,
                               const std::vector<std::vector<double>>& floors, const AutoThresholdRule& rule) {
    std::vector<double> values;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        const ChannelMargins& channel = channels[ch];
        const std::vector<double> best = bestMargins(channel);
        double value = NAN;
        if (!best.empty() && wellFormed(channel)) value = quantileOf(best, rule.quantile) - rule.stepBelow;
        if (!(value >= rule.lowest)) value = NAN;
        // Without pauses there is no noise to tell apart (a NaN contrast fails too).
        if (hasLevels(channel) && !(contrastOver(channel, floors[ch], rule) >= rule.leastContrast)) value = NAN;
        if (silentBetweenSounds(channel, rule)) value = NAN;  // its pauses hold no noise
        values.push_back(value);
    }
    return values;
}

}  // namespace

std::vector<double> channelValues(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule) {
    std::vector<std::vector<double>> floors;
    for (const ChannelMargins& channel : channels) floors.push_back(frameFloors(channel, rule));
    return valuesOver(channels, floors, rule);
}

float chooseThreshold(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule,
                      const std::function<bool()>& stop) {
    const auto stopped = [&stop] { return stop && stop(); };
    // Step 6: the least threshold that takes nothing (but margins of +infinity) in the channels
    // whose pauses are digital silence; -infinity when there are none.
    std::vector<bool> silent;
    float quiet = -INFINITY;
    for (const ChannelMargins& channel : channels) {
        silent.push_back(silentBetweenSounds(channel, rule));
        if (silent.back()) quiet = aboveEveryMargin(channel, quiet);
    }
    // Each channel's floors, used by every step below (with short frames they take a while).
    std::vector<std::vector<double>> floors;
    for (const ChannelMargins& channel : channels) floors.push_back(frameFloors(channel, rule));
    const double start = smallestOf(valuesOver(channels, floors, rule));
    if (std::isnan(start)) return std::max(rule.defaultThreshold, quiet);
    float t = std::max(static_cast<float>(start), quiet);
    std::vector<bool> careful;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        const ChannelMargins& channel = channels[ch];
        careful.push_back(!silent[ch] && hasLevels(channel) &&
                          contrastOver(channel, floors[ch], rule) >= rule.carefulContrast);
    }
    // A rise for one channel may call for one in another; the threshold only rises, and stops at
    // the largest finite margin's successor at most.
    for (bool rising = true; rising;) {
        if (stopped()) return t;
        rising = false;
        for (std::size_t ch = 0; ch < channels.size(); ++ch) {
            if (!careful[ch]) continue;
            const float raised = takeCarefully(channels[ch], floors[ch], rule, t);
            if (raised > t) {
                t = raised;
                rising = true;
            }
        }
    }
    bool lost = false;
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        if (careful[ch] && takenAt(channels[ch], t) == 0) lost = true;
    }
    if (!lost) return t;
    // Step 5: the candidates are the margins near the start, nearest first (of two as near, the
    // higher one, which takes less); each stands for every threshold that takes the same segments.
    std::vector<float> candidates;
    for (const ChannelMargins& channel : channels) {
        for (const float m : channel.margins) {
            if (std::isfinite(m) && m < t && m >= start - rule.fallbackBelow && m >= quiet) candidates.push_back(m);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [start](float a, float b) {
        const double da = std::fabs(static_cast<double>(a) - start);
        const double db = std::fabs(static_cast<double>(b) - start);
        return da < db || (da == db && a > b);
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::vector<double>> amplitudes(channels.size());
    for (std::size_t ch = 0; ch < channels.size(); ++ch) {
        if (careful[ch]) amplitudes[ch] = amplitudesOverFloor(channels[ch], floors[ch]);
    }
    const double limit = std::pow(10.0, rule.profileLevel / 20.0);
    const auto least = static_cast<std::size_t>(std::max(rule.firstSegments, 0));
    for (const float u : candidates) {
        if (stopped()) return t;
        bool holds = true;
        for (std::size_t ch = 0; ch < channels.size() && holds; ++ch) {
            if (!careful[ch]) continue;
            const ChannelMargins& channel = channels[ch];
            const ProfileModel model = modelOf(channel, amplitudes[ch], u, limit, least);
            const double needed =
                std::max(1.0, std::ceil(rule.fallbackSeconds * channel.sampleRate / std::max(channel.hop, 1)));
            holds = static_cast<double>(model.taken) >= needed && model.worst <= limit && model.firstTaken >= least;
        }
        if (holds) return u;
    }
    return t;
}

}  // namespace hushmark::cli
