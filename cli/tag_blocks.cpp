/*
 * Reads the tags of FLAC, Ogg and ID3v2 data straight from the bytes, merges an input's FLAC
 * metadata into a FLAC result, and names what a result does without. listFlacBlocks maps the
 * metadata and the other FLAC functions work from that map. For carrying, carriedFlacMetadata
 * builds the complete new metadata in memory and rewriteFlacMetadata then puts it in place, moving
 * the audio frames to fit. tagsLeftOut only reads, and must agree with carriedFlacMetadata on what
 * is carried; both rely on blockName and staleComment for that.
 */
#include "cli/tag_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

// Type numbers of FLAC metadata blocks, as found in the low seven bits of a block's first byte.
// The top bit marks the last block and must be masked off before comparing.
constexpr int kPadding = 1;
constexpr int kApplication = 2;
constexpr int kSeekTable = 3;
constexpr int kComments = 4;
constexpr int kCueSheet = 5;
constexpr int kPicture = 6;

std::uint32_t big24(const unsigned char* p) { return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]; }
std::uint32_t big32(const unsigned char* p) { return std::uint32_t{p[0]} << 24 | big24(p + 1); }
std::uint32_t little32(const unsigned char* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
// Seven bits count in each byte, the top one being ignored: the bytes 0, 0, 2, 1 give 2 * 128 + 1
// = 257.
std::uint32_t syncSafe(const unsigned char* p) {
    return (p[0] & 0x7Fu) << 21 | (p[1] & 0x7Fu) << 14 | (p[2] & 0x7Fu) << 7 | (p[3] & 0x7Fu);
}

// A failed read gives an empty vector, just as a size of 0 does; a caller that must tell them
// apart compares the result's size with the one it asked for.
std::vector<unsigned char> bytesAt(const ReadAt& read, std::uint64_t at, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (!read(at, bytes.data(), size)) bytes.clear();
    return bytes;
}

// The bytes of an ID3v2 tag at the start of the file, header (and footer) included; 0 for none.
std::uint64_t id3TagBytes(const ReadAt& read) {
    unsigned char head[10];
    if (!read(0, head, 10) || std::memcmp(head, "ID3", 3) != 0) return 0;
    // The size in the header leaves out the 10 bytes of the header itself and, where flag 0x10
    // announces one, the 10 of the footer.
    return 10 + std::uint64_t{syncSafe(head + 6)} + ((head[5] & 0x10) != 0 ? 10 : 0);
}

// Comments compare by field without regard to case ("title=" and "TITLE="), and by value exactly.
bool sameComment(const std::string& a, const std::string& b) { return commentField(a) == commentField(b) && commentValue(a) == commentValue(b); }

// Appends a four-byte block header and the body. The size field has 24 bits, so a body of 1 << 24
// bytes or more would lose its upper bits. The last-block flag is left clear, since only the
// finished list shows which block is last.
void addBlock(std::vector<unsigned char>& out, int type, const std::vector<unsigned char>& body) {
    out.push_back(static_cast<unsigned char>(type));
    out.push_back(static_cast<unsigned char>(body.size() >> 16));
    out.push_back(static_cast<unsigned char>(body.size() >> 8));
    out.push_back(static_cast<unsigned char>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// Three names come out as "A, B and C", two as "A and B". An empty list would give the bare plural
// opening, so callers check for that first.
std::string listedNames(const std::string& one, const std::string& many, const std::vector<std::string>& names) {
    std::string text = names.size() == 1 ? one : many;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += (i + 1 == names.size()) ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// The null result also decides what is carried: carriedFlacMetadata copies just the input blocks
// that have a name here. A type added to this switch is therefore both reported and carried.
const char* blockName(int type) {
    switch (type) {
    case kApplication: return "the APPLICATION block";
    case kCueSheet: return "the CUESHEET block";
    case kPicture: return "the PICTURE block (cover art)";
    default: return nullptr;  // STREAMINFO, PADDING, SEEKTABLE, comments: the result's own or named apart
    }
}

// The ID3 frames libsndfile reads as its strings.
bool knownFrame(const std::string& id) {
    static const std::array<const char*, 9> kKnown = {"TIT2", "TPE1", "TALB", "TYER", "TDRC", "TRCK", "TCON", "COMM", "TCOP"};
    return std::any_of(kKnown.begin(), kKnown.end(), [&id](const char* k) { return id == k; });
}

// Moves the `size` bytes at `from` to `to`, in blocks from the end when they move further in.
void moveBytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t size, const std::string& name) {
    const ReadAt read = readerOf(fd);
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
        // The ranges may overlap, so the order keeps bytes from being overwritten before they are
        // read. For 2500000 bytes moving further in, the offsets are 1451424, 402848 and 0; moving
        // towards the start they are 0, 1048576 and 2097152.
        const std::uint64_t offset = to > from ? size - done - n : done;
        if (!read(from + offset, buffer.data(), n)) throw FileError(name + ": reading the result back failed");
        writeAt(fd, buffer.data(), n, to + offset, name);
        done += n;
    }
}

}  // namespace

// An entry without "=" counts as all field name, with an empty value. The cast to unsigned char
// matters because toupper is undefined for negative values other than EOF.
std::string commentField(const std::string& entry) {
    std::string field = entry.substr(0, entry.find('='));
    for (char& c : field) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return field;
}

// Splits at the first "=", so further ones belong to the value: "A=b=c" gives "b=c".
std::string commentValue(const std::string& entry) {
    const auto eq = entry.find('=');
    return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

// Looks at the first comment block only. If that one cannot be read or parsed, the result is the
// same as for no comments.
std::optional<VorbisComments> flacComments(const ReadAt& read, const FlacLayout& layout) {
    for (const FlacBlock& block : layout.blocks) {
        if (block.type != kComments) continue;
        const std::vector<unsigned char> body = bytesAt(read, block.at + 4, block.size);
        return parseComments(body.data(), body.size());
    }
    return std::nullopt;
}

// Walks the block headers from just after "fLaC", which may itself follow an ID3 tag. framesAt is
// set only once a block flagged as last has been passed; when the walk breaks off, problem says
// where and the blocks found so far stay listed.
FlacLayout listFlacBlocks(const ReadAt& read, std::uint64_t fileSize) {
    FlacLayout layout;
    std::uint64_t at = id3TagBytes(read);
    unsigned char head[4];
    if (at + 4 > fileSize || !read(at, head, 4) || std::memcmp(head, "fLaC", 4) != 0) return layout;
    layout.flac = true;
    for (at += 4;;) {
        if (at + 4 > fileSize || !read(at, head, 4)) {
            layout.problem = "the metadata from byte " + std::to_string(at) + " on (the file ends in a block header)";
            break;
        }
        FlacBlock block;
        block.type = head[0] & 0x7F;
        block.at = at;
        block.size = big24(head + 1);
        // The check above ensures at + 4 <= fileSize, so this subtraction cannot wrap around.
        if (block.size > fileSize - at - 4) {
            layout.problem =
                "the metadata from byte " + std::to_string(at) + " on (a block there runs past the end of the file)";
            break;
        }
        layout.blocks.push_back(block);
        // A block at byte 4 with a body of 34 bytes puts the next header at 4 + 4 + 34 = 42.
        at += 4 + block.size;
        if ((head[0] & 0x80) != 0) {
            layout.framesAt = at;
            break;
        }
    }
    return layout;
}

// Parses the layout FLAC, Vorbis and Opus share: vendor text, entry count, entries, each text
// preceded by its little-endian length. One text that does not fit rejects the whole; bytes after
// the last entry are ignored.
std::optional<VorbisComments> parseComments(const unsigned char* data, std::size_t size) {
    VorbisComments comments;
    std::size_t at = 0;
    // A length, then that many bytes, all within the data.
    const auto text = [&](std::string& out) {
        // at never exceeds size, so the differences here stay valid, and comparing the length with
        // what is left avoids an overflowing sum.
        if (size - at < 4) return false;
        const std::uint32_t length = little32(data + at);
        at += 4;
        if (length > size - at) return false;
        out.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return true;
    };
    if (!text(comments.vendor) || size - at < 4) return std::nullopt;
    const std::uint32_t count = little32(data + at);
    at += 4;
    // No memory is reserved from count, which comes from the file: an inflated one ends at the
    // first entry that the data cannot hold.
    for (std::uint32_t k = 0; k < count; ++k) {
        std::string entry;
        if (!text(entry)) return std::nullopt;
        comments.entries.push_back(std::move(entry));
    }
    return comments;
}

std::vector<unsigned char> commentBytes(const VorbisComments& comments) {
    // The 8 covers the vendor's length and the entry count. Vendor "ab" with the single entry
    // "A=b" takes 8 + 2 + 4 + 3 = 17 bytes. The size must match what is put below exactly, as the
    // writes are not checked against it.
    std::size_t size = 8 + comments.vendor.size();
    for (const std::string& entry : comments.entries) size += 4 + entry.size();
    std::vector<unsigned char> out(size);
    std::size_t at = 0;
    const auto put32 = [&out, &at](std::size_t value) {
        for (int k = 0; k < 4; ++k) out[at++] = static_cast<unsigned char>(value >> (8 * k));
    };
    const auto putText = [&](const std::string& text) {
        put32(text.size());
        std::memcpy(out.data() + at, text.data(), text.size());
        at += text.size();
    };
    putText(comments.vendor);
    put32(comments.entries.size());
    for (const std::string& entry : comments.entries) putText(entry);
    return out;
}

std::optional<VorbisComments> oggComments(const ReadAt& read, std::uint64_t fileSize) {
    // The second packet of the first stream, from its pages; a header of 16 MB at most is read.
    constexpr std::size_t kLongest = 16u << 20;
    std::vector<unsigned char> packet;
    int packets = 0;
    std::uint32_t serial = 0;
    for (std::uint64_t at = 0; at + 27 <= fileSize && packets < 2;) {
        unsigned char head[27 + 255];
        if (!read(at, head, 27) || std::memcmp(head, "OggS", 4) != 0) return std::nullopt;
        const std::uint32_t pageSerial = little32(head + 14);
        // The first page's serial number picks the stream; pages of others are stepped over
        // without counting their packets.
        if (at == 0) serial = pageSerial;
        const int segments = head[26];
        if (!read(at + 27, head + 27, static_cast<std::size_t>(segments))) return std::nullopt;
        std::uint64_t body = at + 27 + static_cast<std::uint64_t>(segments);
        for (int s = 0; s < segments && packets < 2; ++s) {
            // A lace of 255 means the packet goes on, also across pages, and a smaller one ends
            // it: 600 bytes are laced 255, 255, 90, and 510 bytes 255, 255, 0.
            const unsigned lace = head[27 + s];
            if (pageSerial == serial && packets == 1) {
                if (packet.size() + lace > kLongest || body + lace > fileSize) return std::nullopt;
                const std::vector<unsigned char> part = bytesAt(read, body, lace);
                packet.insert(packet.end(), part.begin(), part.end());
            }
            body += lace;
            if (pageSerial == serial && lace < 255) ++packets;
        }
        std::uint64_t pageBytes = 0;
        for (int s = 0; s < segments; ++s) pageBytes += head[27 + s];
        at += 27 + static_cast<std::uint64_t>(segments) + pageBytes;
    }
    if (packets < 2) return std::nullopt;
    // The number of bytes to skip before the comment layout starts: 7 for Vorbis, 8 for Opus. Any
    // other second packet yields no comments.
    const std::size_t signature = packet.size() >= 7 && packet[0] == 3 && std::memcmp(packet.data() + 1, "vorbis", 6) == 0 ? 7
                                  : packet.size() >= 8 && std::memcmp(packet.data(), "OpusTags", 8) == 0          ? 8
                                                                                                                  : 0;
    if (signature == 0) return std::nullopt;
    return parseComments(packet.data() + signature, packet.size() - signature);
}

// Lists frame identifiers in file order, repeats included. Broken or cut-off tags give the frames
// found up to that point.
std::vector<std::string> id3Frames(const ReadAt& read, std::uint64_t fileSize) {
    std::vector<std::string> ids;
    unsigned char head[10];
    if (!read(0, head, 10) || std::memcmp(head, "ID3", 3) != 0) return ids;
    const int version = head[3];  // 2, 3 or 4
    const std::uint64_t end = std::min<std::uint64_t>(10 + std::uint64_t{syncSafe(head + 6)}, fileSize);
    const std::size_t header = version == 2 ? 6 : 10;
    for (std::uint64_t at = 10; at + header <= end;) {
        unsigned char frame[10];
        if (!read(at, frame, header) || frame[0] == 0) break;  // the padding
        const std::size_t idLength = version == 2 ? 3 : 4;
        // Version 2 has three-letter names and three-byte sizes. Versions 3 and 4 differ in how
        // they write the size: the bytes 0, 0, 1, 0 mean 256 in version 3 but 128 in version 4.
        const std::uint64_t size = version == 2 ? big24(frame + 3) : version == 4 ? syncSafe(frame + 4) : big32(frame + 4);
        if (size > end - at - header) break;
        ids.emplace_back(reinterpret_cast<const char*>(frame), idLength);
        at += header + size;
    }
    return ids;
}

// The field comes back in upper case, so the prefix matches in any case. ReplayGain values are
// measured on the audio they accompany, so they are not carried over to a result with other audio.
bool staleComment(const std::string& entry) { return commentField(entry).rfind("REPLAYGAIN_", 0) == 0; }

// Returns the full run of metadata blocks for the result, or nothing when the input has nothing to
// add or the merged comments are too large for a block. Empty therefore means "leave the result as
// it is".
std::vector<unsigned char> carriedFlacMetadata(const ReadAt& input, const FlacLayout& in, const ReadAt& output,
                                               const FlacLayout& result) {
    const std::optional<VorbisComments> theirs = flacComments(input, in);
    std::optional<VorbisComments> ours = flacComments(output, result);
    bool added = false;
    if (theirs) {
        if (!ours) ours = VorbisComments{theirs->vendor, {}};
        for (const std::string& entry : theirs->entries) {
            const auto held = [&entry](const std::string& own) { return sameComment(own, entry); };
            // The search covers entries added in earlier rounds too, so a comment repeated in the
            // input is added once.
            if (staleComment(entry) || std::any_of(ours->entries.begin(), ours->entries.end(), held)) continue;
            ours->entries.push_back(entry);
            added = true;
        }
    }
    std::vector<std::vector<unsigned char>> ownBodies;
    for (const FlacBlock& block : result.blocks) ownBodies.push_back(bytesAt(output, block.at + 4, block.size));
    std::vector<unsigned char> metadata;
    // The result's own blocks go first and in their order, which keeps STREAMINFO at the front as
    // FLAC requires.
    for (std::size_t k = 0; k < result.blocks.size(); ++k) {
        const int type = result.blocks[k].type;
        if (type == kComments) continue;  // written once, below, with what was added
        addBlock(metadata, type, ownBodies[k]);
    }
    if (ours) {
        const std::vector<unsigned char> body = commentBytes(*ours);
        if (body.size() >= (1u << 24)) return {};
        addBlock(metadata, kComments, body);
    }
    for (const FlacBlock& block : in.blocks) {
        if (blockName(block.type) == nullptr) continue;
        const std::vector<unsigned char> body = bytesAt(input, block.at + 4, block.size);
        // A body the result already holds is not added again, whatever its type. Only the result's
        // own bodies are compared, so two equal blocks in the input are both carried.
        if (body.size() != block.size || std::find(ownBodies.begin(), ownBodies.end(), body) != ownBodies.end()) continue;
        addBlock(metadata, block.type, body);
        added = true;
    }
    if (!added) return {};
    // The last block flagged as such; the others not.
    for (std::size_t at = 0; at < metadata.size(); at += 4 + big24(&metadata[at + 1])) {
        metadata[at] &= 0x7F;
        // The block whose end meets the end of the metadata gets the flag; a comment block in that
        // place starts with 0x84.
        if (at + 4 + big24(&metadata[at + 1]) == metadata.size()) metadata[at] |= 0x80;
    }
    return metadata;
}

// Replaces all blocks between "fLaC" and the audio. Empty metadata is not a request to do nothing:
// the frames would move up to directly behind "fLaC".
void rewriteFlacMetadata(int fd, std::uint64_t fileSize, const FlacLayout& result,
                         const std::vector<unsigned char>& metadata, const std::string& name) {
    if (result.blocks.empty() || result.framesAt == 0) return;  // not a whole FLAC file: nothing to rewrite
    const std::uint64_t start = result.blocks.front().at;  // just after "fLaC"
    const std::uint64_t framesAt = start + metadata.size();
    // The audio has to move before the metadata is written, or longer metadata would overwrite the
    // first frames. Seek points stay valid because FLAC counts their offsets from the first frame.
    moveBytes(fd, result.framesAt, framesAt, fileSize - result.framesAt, name);
    writeAt(fd, metadata.data(), metadata.size(), start, name);
    // Shorter metadata leaves old bytes at the end: with frames moving from 8192 to 5000, the file
    // is cut by 3192. Growth needs no such step, as the writes extend the file.
    if (framesAt < result.framesAt && ::ftruncate(fd, static_cast<off_t>(fileSize - (result.framesAt - framesAt))) != 0) {
        throw FileError(name + ": cannot be written: " + std::strerror(errno));
    }
}

TagsLeftOut tagsLeftOut(const ReadAt& read, std::uint64_t fileSize, const std::vector<std::string>& keptValues,
                        bool flacResult) {
    TagsLeftOut result;
    std::vector<std::string>& names = result.lost;
    std::optional<VorbisComments> comments;
    const FlacLayout flac = listFlacBlocks(read, fileSize);
    if (flac.flac) {
        for (const FlacBlock& block : flac.blocks) {
            if (!flacResult && blockName(block.type) != nullptr) names.emplace_back(blockName(block.type));
        }
        if (!flac.problem.empty()) names.push_back(flac.problem);
        comments = flacComments(read, flac);
    } else {
        comments = oggComments(read, fileSize);
    }
    if (comments) {
        std::vector<std::string> lost;
        std::vector<std::string>& stale = result.stale;
        // A copy to use up: each kept value excuses one comment, matched by value whatever its
        // field. With "Ann" kept once, ARTIST=Ann is passed over and a following PERFORMER=Ann is
        // named.
        std::vector<std::string> kept = keptValues;
        const auto add = [](std::vector<std::string>& to, const std::string& field) {
            if (std::find(to.begin(), to.end(), field) == to.end()) to.push_back(field);
        };
        for (const std::string& entry : comments->entries) {
            // A value libsndfile kept stands for one comment: a second ARTIST is named.
            const auto value = std::find(kept.begin(), kept.end(), commentValue(entry));
            if (commentField(entry) == "WAVEFORMATEXTENSIBLE_CHANNEL_MASK") {
                // The order of these cases counts: stale comments come before the FLAC case, so
                // they are reported even when the other comments are carried.
                continue;  // the channel layout: kept or named with the other metadata (file_metadata.h)
            } else if (staleComment(entry)) {
                add(stale, commentField(entry));
            } else if (flacResult) {
                continue;  // carried
            } else if (value != kept.end()) {
                kept.erase(value);
            } else {
                add(lost, commentField(entry));
            }
        }
        if (!lost.empty()) names.push_back(listedNames("the comment ", "the comments ", lost));
    }
    std::vector<std::string> frames;
    // Runs for FLAC results too, since an ID3 tag can precede "fLaC" and carriedFlacMetadata takes
    // nothing from it.
    for (const std::string& id : id3Frames(read, fileSize)) {
        if (!knownFrame(id) && std::find(frames.begin(), frames.end(), id) == frames.end()) frames.push_back(id);
    }
    if (!frames.empty()) names.push_back(listedNames("the ID3 frame ", "the ID3 frames ", frames));
    return result;
}

}  // namespace hushmark::cli
