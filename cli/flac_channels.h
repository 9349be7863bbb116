// The channel layout of a FLAC file. FLAC records no channel map of its own (libsndfile reports
// none reading one): its channels are in the order FLAC defines for their count, 1 to 8, unless a
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK Vorbis comment (written by flac, ffmpeg and sox for a file made
// from an extensible WAV) gives the speaker positions instead. libsndfile writes no such comment,
// so a FLAC result keeps a layout only where it is FLAC's default one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hushmark::cli {

// The layout of the FLAC file at `path` as SF_CHANNEL_MAP_* per channel: its mask comment's where
// that names `channels` positions, else FLAC's default order; empty for more than 8 channels, for
// a mask of 0 (no positions) and for a file that cannot be read.
std::vector<int> flacChannelMap(const std::string& path, int channels);

// Whether `map` is a layout a FLAC file holds without a mask comment: FLAC's default order for its
// count. 5 and 6 channels have two such layouts, the surround pair at the back or at the sides
// (5.0 and 5.1 either way to FLAC's own tools and to ffmpeg).
bool isFlacDefaultLayout(const std::vector<int>& map);

// The positions of an extensible WAV's channel mask, lowest bit first; empty where the mask does
// not name exactly `channels` positions that libsndfile knows.
std::vector<int> positionsOfMask(std::uint32_t mask, int channels);

}  // namespace hushmark::cli
