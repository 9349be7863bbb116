// Names of a file's channels as a user reads them in messages and reports: "mono" for a file of
// one channel, "left" and "right" for a stereo file, the file's own channel map where it records
// one ("front left", "LFE", ...), and "channel N" (counting from 1) otherwise.
#pragma once

#include <string>
#include <vector>

namespace hushmark::cli {

// The name of channel `index` (0-based) of a file with `channels` channels; `channelMap` is the
// file's map as libsndfile gives it (SF_CHANNEL_MAP_* per channel), or empty when it has none.
// A map of the wrong size, or one that holds an unknown or repeated position, is ignored.
std::string channelName(int index, int channels, const std::vector<int>& channelMap);

// The name as a sentence uses it: "the left channel", but "channel 3".
std::string channelPhrase(const std::string& name);

// All names at once, in channel order.
std::vector<std::string> channelNames(int channels, const std::vector<int>& channelMap);

}  // namespace hushmark::cli
