// FileMetadata: everything besides the samples that libsndfile reads from a file and can write
// into another: the text strings, the BWF bext chunk, the cart chunk, cue points, instrument and
// loop data, the channel map (for a FLAC file, which records none that libsndfile reads, its
// layout as flac_channels.h finds it). Copied from the input to every result, written before any audio
// (libsndfile places most of these in the header).
//
// Containers differ in what they hold (WAV keeps cue points, FLAC keeps none; AIFF keeps five of
// the ten strings, ...). Rather than a table that would fall behind libsndfile, itemsNotKept()
// writes a short file of the output's format in memory with the metadata and reads it back: what
// does not come back is named, so that the user hears of every item left out.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/sound_file.h"

namespace hushmark::cli {

struct FileMetadata {
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_* and its text
    std::vector<char> broadcast;     // SF_BROADCAST_INFO with its coding history, or empty
    std::vector<char> cart;          // SF_CART_INFO with its tag text, or empty
    std::vector<std::uint32_t> cues; // SF_CUES as laid out by libsndfile (count, then points), or empty
    std::optional<SF_INSTRUMENT> instrument;
    std::vector<int> channelMap;     // SF_CHANNEL_MAP_* per channel, or empty
    bool loopInfo = false;           // an ACID loop chunk: libsndfile reads it but writes none

    bool empty() const;
};

FileMetadata readMetadata(const SoundFile& file);
// The channels' speaker positions (SF_CHANNEL_MAP_* each): libsndfile's map, or for a FLAC file,
// which holds none that libsndfile reads, FLAC's order for its count or its mask comment's.
std::vector<int> channelLayout(const SoundFile& file);
// The metadata for a cleaned result of `info`'s format: a line naming the program is added to
// the BWF coding history, and the loudness fields (bext version 2), which the cleaning made
// wrong, are set to the value that marks them unknown.
FileMetadata cleanedMetadata(FileMetadata metadata, const SF_INFO& info);
// Writes what the file's format takes; the rest is ignored (see itemsNotKept).
void writeMetadata(SoundFile& file, const FileMetadata& metadata);

// The items of `metadata` that a file of `info`'s format and channels does not keep, by name
// ("the license text", "the cue points", ...). Empty when everything is kept.
std::vector<std::string> itemsNotKept(const SF_INFO& info, const FileMetadata& metadata);

// The texts of `metadata`'s strings that a file of `info`'s format keeps.
std::vector<std::string> stringsKept(const SF_INFO& info, const FileMetadata& metadata);

// "a, b and c"
std::string listed(const std::vector<std::string>& items);

}  // namespace hushmark::cli
