#include "cli/channel_names.h"

#include <sndfile.h>

namespace hushmark::cli {

namespace {

const char* speakerName(int position) {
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
    default: return nullptr;
    }
}

// A speaker's name, when the map gives channel `index` one that no other channel has.
const char* mappedName(int index, const std::vector<int>& map) {
    if (index < 0 || static_cast<std::size_t>(index) >= map.size()) return nullptr;
    for (std::size_t k = 0; k < map.size(); ++k) {
        if (static_cast<int>(k) != index && map[k] == map[static_cast<std::size_t>(index)]) return nullptr;
    }
    return speakerName(map[static_cast<std::size_t>(index)]);
}

bool named(int index, int channels, const std::vector<int>& map) {
    return mappedName(index, map) != nullptr || channels == 2;
}

}  // namespace

std::string channelName(int index, int channels, const std::vector<int>& map) {
    if (const char* name = mappedName(index, map)) return name;
    if (channels == 2 && (index == 0 || index == 1)) return index == 0 ? "left" : "right";
    return "channel " + std::to_string(index + 1);
}

std::string channelPhrase(int index, int channels, const std::vector<int>& map) {
    if (named(index, channels, map)) return "the " + channelName(index, channels, map) + " channel";
    return channelName(index, channels, map);
}

std::string channelList(const std::vector<int>& indices, int channels, const std::vector<int>& map) {
    bool allNamed = true;
    for (const int index : indices) allNamed = allNamed && named(index, channels, map);
    std::string text = allNamed || indices.size() < 2 ? "" : "channels ";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0) text += (i + 1 == indices.size()) ? " and " : ", ";
        text += allNamed || indices.size() < 2 ? channelName(indices[i], channels, map)
                                               : std::to_string(indices[i] + 1);
    }
    return text;
}

std::string channelsPhrase(const std::vector<int>& indices, int channels, const std::vector<int>& map) {
    if (indices.size() == 1) return channelPhrase(indices.front(), channels, map);
    bool allNamed = true;
    for (const int index : indices) allNamed = allNamed && named(index, channels, map);
    return allNamed ? "the " + channelList(indices, channels, map) + " channels" : channelList(indices, channels, map);
}

}  // namespace hushmark::cli
