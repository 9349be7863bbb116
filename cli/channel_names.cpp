/*
 * Chooses the words for a channel by trying, in order, the index range, the channel count, the
 * file's map and a numbered fallback. channelName does the choosing, with positionName as its
 * vocabulary and usableMap as the gate before it. channelNames repeats that per channel, and
 * channelPhrase fits a finished name into a sentence.
 */
#include "cli/channel_names.h"

#include <sndfile.h>

#include <set>

namespace hushmark::cli {

namespace {

// Null marks a position without a name; usableMap relies on it to reject the map.
const char* positionName(int position) {
    switch (position) {
    case SF_CHANNEL_MAP_MONO: return "mono";
    case SF_CHANNEL_MAP_LEFT: return "left";
    case SF_CHANNEL_MAP_RIGHT: return "right";
    case SF_CHANNEL_MAP_CENTER: return "centre";
    case SF_CHANNEL_MAP_FRONT_LEFT: return "front left";
    case SF_CHANNEL_MAP_FRONT_RIGHT: return "front right";
    case SF_CHANNEL_MAP_FRONT_CENTER: return "front centre";
    case SF_CHANNEL_MAP_REAR_CENTER: return "rear centre";
    case SF_CHANNEL_MAP_REAR_LEFT: return "rear left";
    case SF_CHANNEL_MAP_REAR_RIGHT: return "rear right";
    case SF_CHANNEL_MAP_LFE: return "LFE";
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: return "front left of centre";
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: return "front right of centre";
    case SF_CHANNEL_MAP_SIDE_LEFT: return "side left";
    case SF_CHANNEL_MAP_SIDE_RIGHT: return "side right";
    case SF_CHANNEL_MAP_TOP_CENTER: return "top centre";
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT: return "top front left";
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: return "top front right";
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER: return "top front centre";
    case SF_CHANNEL_MAP_TOP_REAR_LEFT: return "top rear left";
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT: return "top rear right";
    case SF_CHANNEL_MAP_TOP_REAR_CENTER: return "top rear centre";
    case SF_CHANNEL_MAP_AMBISONIC_B_W: return "ambisonic W";
    case SF_CHANNEL_MAP_AMBISONIC_B_X: return "ambisonic X";
    case SF_CHANNEL_MAP_AMBISONIC_B_Y: return "ambisonic Y";
    case SF_CHANNEL_MAP_AMBISONIC_B_Z: return "ambisonic Z";
    default: return nullptr;
    }
}

// A map names the channels only when every position is known and none is given twice.
bool usableMap(int channels, const std::vector<int>& map) {
    // The count is tested first, so a negative one is not cast to an unsigned size.
    if (channels <= 0 || map.size() != static_cast<std::size_t>(channels)) return false;
    std::set<int> seen;
    for (const int position : map) {
        // insert reports false for a position already seen: a map of left, left is refused whole,
        // and a stereo file falls back to left and right.
        if (positionName(position) == nullptr || !seen.insert(position).second) return false;
    }
    return true;
}

}  // namespace

std::string channelName(int index, int channels, const std::vector<int>& channelMap) {
    if (index < 0 || index >= channels) return "channel " + std::to_string(index + 1);
    if (channels == 1) return "mono";  // whatever position a map gives the one channel
    // usableMap has ruled out a null here, from which no std::string may be built.
    if (usableMap(channels, channelMap)) return positionName(channelMap[static_cast<std::size_t>(index)]);
    if (channels == 2) return index == 0 ? "left" : "right";
    return "channel " + std::to_string(index + 1);
}

std::string channelPhrase(const std::string& name) {
    // rfind at position 0 matches the start alone; the prefix must stay the one channelName
    // writes.
    if (name.rfind("channel ", 0) == 0) return name;
    return "the " + name + " channel";
}

std::vector<std::string> channelNames(int channels, const std::vector<int>& channelMap) {
    std::vector<std::string> names;
    for (int ch = 0; ch < channels; ++ch) names.push_back(channelName(ch, channels, channelMap));
    return names;
}

}  // namespace hushmark::cli
