// The names messages give channels: "left" and "right" in a stereo file, the speaker of a channel
// map where the file has one ("centre", "LFE", ...), else "channel 3" (counted from 1).
#pragma once

#include <string>
#include <vector>

namespace hushmark::cli {

// The name of channel `index` (from 0) of a file of `channels` channels with channel map `map`
// (SF_CHANNEL_MAP_* per channel, or empty): "left", "centre", "channel 3".
std::string channelName(int index, int channels, const std::vector<int>& map = {});

// The same as a noun phrase: "the left channel", "the LFE channel", "channel 3".
std::string channelPhrase(int index, int channels, const std::vector<int>& map = {});

// Several channels (from 0), listed: "left and right", "channels 1, 3 and 4", "centre and LFE".
std::string channelList(const std::vector<int>& indices, int channels, const std::vector<int>& map = {});

// One or more channels as the subject of a sentence: "the right channel", "channel 3",
// "the centre and LFE channels", "channels 1 and 3".
std::string channelsPhrase(const std::vector<int>& indices, int channels, const std::vector<int>& map = {});

}  // namespace hushmark::cli
