// Tag blocks: the metadata of FLAC, Ogg and MP3 files beyond the strings libsndfile carries.
//
// A FLAC result of a FLAC input is given the input's PICTURE, CUESHEET and APPLICATION blocks and
// the Vorbis comments libsndfile did not write again (a second ARTIST, ISRC, COMPOSER, ...): the
// result's metadata blocks are written anew with them, and its frames moved behind. Never carried:
// the input's STREAMINFO and SEEKTABLE (their numbers and byte offsets describe the input's own
// encoding) and the REPLAYGAIN_* comments, which the cleaning makes wrong. What no result can
// be given (Ogg and Opus comments, ID3 frames, FLAC blocks in another container) is named.
//
// As for chunks (extra_chunks.h), every length is checked against the file; a block or page that
// does not fit ends the walk, and what follows is named as not carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/extra_chunks.h"

namespace hushmark::cli {

struct FlacBlock {
    int type = 0;            // 0 STREAMINFO, 1 PADDING, 2 APPLICATION, 3 SEEKTABLE, 4 VORBIS_COMMENT, 5 CUESHEET, 6 PICTURE
    std::uint64_t at = 0;    // of its 4-byte header
    std::uint32_t size = 0;  // of its body
};

struct FlacLayout {
    bool flac = false;
    std::vector<FlacBlock> blocks;
    std::uint64_t framesAt = 0;  // where the audio frames start (after the last block)
    std::string problem;         // why the walk stopped before the last block, or empty
};

// The metadata blocks of a FLAC file (after an ID3v2 tag, where one comes first).
FlacLayout listFlacBlocks(const ReadAt& read, std::uint64_t fileSize);

struct VorbisComments {
    std::string vendor;
    std::vector<std::string> entries;  // "FIELD=value"
};

// A Vorbis comment structure (as in a FLAC VORBIS_COMMENT block, or an Ogg comment packet after
// its 7- or 8-byte signature); nothing where a length runs past the end.
std::optional<VorbisComments> parseComments(const unsigned char* data, std::size_t size);
std::vector<unsigned char> commentBytes(const VorbisComments& comments);

// The comments of a FLAC file's VORBIS_COMMENT block, if it has one that holds together.
std::optional<VorbisComments> flacComments(const ReadAt& read, const FlacLayout& layout);

// A comment's field, in capitals (fields compare without regard to case), and its value.
std::string commentField(const std::string& entry);
std::string commentValue(const std::string& entry);

// The comments of an Ogg Vorbis or Opus file's first stream; nothing for another file.
std::optional<VorbisComments> oggComments(const ReadAt& read, std::uint64_t fileSize);

// The frame ids of an ID3v2 tag at the start of a file ("TIT2", "APIC", ...).
std::vector<std::string> id3Frames(const ReadAt& read, std::uint64_t fileSize);

// Whether a comment is one the cleaning makes wrong (REPLAYGAIN_*).
bool staleComment(const std::string& entry);

// The metadata blocks a FLAC result holding `result` is given: its own, with the input's Vorbis
// comments it lacks, then the input's PICTURE, CUESHEET and APPLICATION blocks it lacks. Empty
// when there is nothing to add.
std::vector<unsigned char> carriedFlacMetadata(const ReadAt& input, const FlacLayout& in, const ReadAt& output,
                                               const FlacLayout& result);

// Puts `metadata` (blocks, the last flagged) between the result's "fLaC" and its frames, moving
// them. Throws FileError (naming `name`) on a failed read or write.
void rewriteFlacMetadata(int fd, std::uint64_t fileSize, const FlacLayout& result,
                         const std::vector<unsigned char>& metadata, const std::string& name);

struct TagsLeftOut {
    std::vector<std::string> lost;   // "the PICTURE block (cover art)", "the comments COMPOSER and ISRC",
                                     // "the ID3 frames APIC and TCOM"
    std::vector<std::string> stale;  // the fields of the comments left out because the cleaning makes them wrong
};

// What of a FLAC, Ogg or MP3 input a result leaves out. `keptValues`: the strings the result
// holds (a comment with one of them as its value is kept); `flacResult`: the result is FLAC and
// is given the blocks and comments carried.
TagsLeftOut tagsLeftOut(const ReadAt& read, std::uint64_t fileSize, const std::vector<std::string>& keptValues,
                        bool flacResult);

}  // namespace hushmark::cli
