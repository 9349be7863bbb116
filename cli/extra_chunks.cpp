/*
 * Carries chunks of an input sound file that the result lacks over to the end of the result, and
 * names the ones that would be left out. listChunks recognises the container and walks its chunks;
 * planCarriage compares the lists of input and result and gathers pieces, either literal bytes or
 * a range of the input; appendCarriage copies these behind the result's last byte and then
 * enlarges the container's size field. A damaged layout does not make a walk throw: it keeps the
 * chunks found so far and describes the rest in a problem text.
 */
#include "cli/extra_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

// Each byte to be shifted is widened to 32 unsigned bits first: as a plain int, a top byte of 0x80
// or more shifted by 24 would run into the sign bit.
std::uint32_t word(const unsigned char* p, bool bigEndian) {
    return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                     : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Takes the value from its lowest byte up: 0x01020304 becomes 01 02 03 04 when bigEndian is set
// and 04 03 02 01 otherwise.
void putWord(unsigned char* p, std::uint32_t value, bool bigEndian) {
    for (int k = 0; k < 4; ++k) p[bigEndian ? 3 - k : k] = static_cast<unsigned char>(value >> (8 * k));
}

// Accepts 0x20 to 0x7E. The space must pass because short ids are padded with it, as in "fmt ". A
// failure tells the walks that they are no longer on a chunk boundary.
bool printableId(const unsigned char* p) {
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// For messages only: comparisons use the full four characters, padding included.
std::string trimmed(std::string id) {
    while (!id.empty() && id.back() == ' ') id.pop_back();
    return id;
}

std::uint64_t little64(const unsigned char* p) {
    return std::uint64_t{word(p + 4, false)} << 32 | word(p, false);
}

// The chunks between `start` and `end`, each checked to lie within them. `dataSize`: an RF64
// file's size of its data chunk, whose own size field then reads 0xFFFFFFFF.
std::vector<Chunk> walk(const ReadAt& read, std::uint64_t start, std::uint64_t end, bool bigEndian,
                        std::string& problem, std::uint64_t dataSize = 0) {
    std::vector<Chunk> chunks;
    // A tail of fewer than 8 bytes cannot hold a chunk header, so it ends the walk without being
    // reported as a problem.
    for (std::uint64_t at = start; at + 8 <= end;) {
        unsigned char head[12];
        if (!read(at, head, 8) || !printableId(head)) {
            problem = "the chunks from byte " + std::to_string(at) + " on (no chunk header there)";
            break;
        }
        Chunk chunk;
        chunk.id.assign(reinterpret_cast<const char*>(head), 4);
        chunk.at = at;
        chunk.size = word(head + 4, bigEndian);
        if (chunk.size == 0xFFFFFFFFu && chunk.id == "data" && dataSize > 0) chunk.size = dataSize;
        // The loop condition keeps end - at - 8 from wrapping below zero, and comparing this way
        // round avoids a sum that could overflow with a 64-bit dataSize. With at 80 and end 100, a
        // body of up to 12 bytes passes.
        if (chunk.size > end - at - 8) {
            problem = "the chunks from byte " + std::to_string(at) + " on (the " + trimmed(chunk.id) +
                      " chunk there runs past the end of its container)";
            break;
        }
        // The form stays empty for other chunks, and for a LIST too short to hold one, so
        // comparing id and form together works for every chunk.
        if (chunk.id == "LIST" && chunk.size >= 4 && read(at + 8, head + 8, 4)) {
            chunk.form.assign(reinterpret_cast<const char*>(head + 8), 4);
        }
        chunks.push_back(chunk);
        at = chunk.end();  // at least 8 bytes further: the walk always ends
    }
    return chunks;
}

// The chunks of a W64 file, for their names only: each has a 16-byte id whose first four bytes
// are the name ("fmt ", "data", "bext", ...), a 64-bit size that counts its 24-byte header, and
// starts on a multiple of 8.
std::vector<Chunk> walkW64(const ReadAt& read, std::uint64_t fileSize, std::string& problem) {
    std::vector<Chunk> chunks;
    // The file's own header takes 40 bytes: a 16-byte id, a 64-bit size and a 16-byte form id.
    for (std::uint64_t at = 40; at + 24 <= fileSize;) {
        unsigned char head[24];
        const std::uint64_t size = read(at, head, 24) ? little64(head + 16) : 0;
        // A read that failed left size at 0 and is rejected here as well. The lower bound of 24
        // also keeps the walk moving forward and the subtraction of the header below from
        // wrapping.
        if (!printableId(head) || size < 24 || size > fileSize - at) {
            problem = "the chunks from byte " + std::to_string(at) + " on (no chunk that fits there)";
            break;
        }
        Chunk chunk;
        chunk.id.assign(reinterpret_cast<const char*>(head), 4);
        chunk.at = at;
        chunk.size = size - 24;
        chunks.push_back(chunk);
        // Rounds up to the next multiple of 8: a size of 45 advances by 48, a size of 48 by
        // exactly that.
        at += (size + 7) / 8 * 8;
    }
    return chunks;
}

// The tags in a LIST INFO chunk.
std::vector<Chunk> infoTags(const ReadAt& read, const Chunk& list, bool bigEndian, std::string& problem) {
    // Skips the id, the size and the form, 12 bytes in all, while the list's size counts from byte
    // 8. A list at 36 with size 26 has its tags between 48 and 70.
    return walk(read, list.at + 12, list.at + 8 + list.size, bigEndian, problem);
}

// Chunks that describe the audio or fill space: the result writes its own, or none.
bool resultsOwn(const std::string& id, ChunkContainer container) {
    static const std::array<const char*, 10> kRiff = {"fmt ", "data", "fact", "ds64", "PEAK",
                                                      "JUNK", "junk", "PAD ", "FLLR", "levl"};
    static const std::array<const char*, 5> kAiff = {"COMM", "SSND", "FVER", "PEAK", "CHAN"};
    const auto is = [&id](const char* own) { return id == own; };
    return container == ChunkContainer::aiff ? std::any_of(kAiff.begin(), kAiff.end(), is)
                                             : std::any_of(kRiff.begin(), kRiff.end(), is);
}

// Chunks libsndfile reads into the metadata it carries itself (file_metadata.h names what
// another container cannot keep of them).
bool carriedByLibrary(const Chunk& chunk, ChunkContainer container) {
    static const std::array<const char*, 5> kRiff = {"bext", "cart", "cue ", "smpl", "acid"};
    static const std::array<const char*, 5> kAiff = {"NAME", "AUTH", "(c) ", "ANNO", "INST"};
    const auto is = [&chunk](const char* known) { return chunk.id == known; };
    return container == ChunkContainer::aiff ? std::any_of(kAiff.begin(), kAiff.end(), is)
                                             : std::any_of(kRiff.begin(), kRiff.end(), is);
}

// The INFO tags libsndfile reads as its strings.
bool knownTag(const std::string& id) {
    static const std::array<const char*, 10> kKnown = {"INAM", "ICOP", "ISFT", "IART", "ICMT",
                                                       "ICRD", "IPRD", "IGNR", "ITRK", "ILIC"};
    return std::any_of(kKnown.begin(), kKnown.end(), [&id](const char* k) { return id == k; });
}

// The order of the tests matters: the adtl list must be caught before the general LIST case, which
// would name it by its form alone.
std::string nameOf(const Chunk& chunk) {
    if (chunk.id == "iXML") return "the iXML chunk";
    if (chunk.id == "LIST" && chunk.form == "adtl") return "the marker labels and notes (LIST adtl)";
    if (chunk.id == "LIST") return "the LIST " + trimmed(chunk.form) + " chunk";
    // The id is left untrimmed because its closing space separates it from the word that follows.
    if (chunk.id == "id3 " || chunk.id == "ID3 ") return "the ID3 tag (" + chunk.id + "chunk)";
    if (chunk.id == "MARK") return "the markers (MARK)";
    if (chunk.id == "COMT") return "the comments (COMT)";
    return "the " + trimmed(chunk.id) + " chunk";
}

// Three ids read "the INFO tags A, B and C". The caller passes at least one id.
std::string tagsName(const std::vector<std::string>& ids) {
    std::string text = ids.size() == 1 ? "the INFO tag " : "the INFO tags ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += (i + 1 == ids.size()) ? " and " : ", ";
        text += trimmed(ids[i]);
    }
    return text;
}

// A chunk's body without its closing NULs, for a comparison or as a tag's text; nothing for a
// chunk over 16 MB, which is then taken as differing from every other (and is not read).
std::optional<std::vector<unsigned char>> bodyOf(const ReadAt& read, const Chunk& chunk) {
    constexpr std::uint64_t kLongestCompared = 1u << 24;
    if (chunk.size > kLongestCompared) return std::nullopt;
    std::vector<unsigned char> body(chunk.size);
    if (!read(chunk.at + 8, body.data(), body.size())) return std::nullopt;
    while (!body.empty() && body.back() == 0) body.pop_back();
    return body;
}

// An unreadable or overlong body gives an empty text, the same as a body holding nothing but NULs.
std::string textOf(const ReadAt& read, const Chunk& chunk) {
    const std::optional<std::vector<unsigned char>> body = bodyOf(read, chunk);
    return body ? std::string(body->begin(), body->end()) : std::string();
}

// AIFF annotations and application chunks come several to a file: one is the result's already
// only when it holds the same bytes.
bool repeatable(const std::string& id) { return id == "ANNO" || id == "APPL"; }

// For most ids a chunk of the same id and form is enough, whatever it contains, so the result's
// own version wins over the input's. Repeatable ones must match in their bytes, apart from closing
// NULs. The test of theirs keeps two bodies that could not be read from counting as equal, so such
// a chunk is carried rather than dropped.
bool resultHolds(const ReadAt& input, const Chunk& chunk, const ReadAt& output, const ChunkList& result) {
    for (const Chunk& own : result.chunks) {
        if (own.id != chunk.id || own.form != chunk.form) continue;
        if (!repeatable(chunk.id)) return true;
        const auto theirs = bodyOf(input, chunk);
        if (theirs && theirs == bodyOf(output, own)) return true;
    }
    return false;
}

// The pad byte is written anew: the last chunk of a file may lack it.
ChunkPiece wholeChunk(const Chunk& chunk) {
    ChunkPiece piece;
    piece.from = chunk.at;
    // Header and body together: a chunk with a 5-byte body is copied as 13 bytes and then padded
    // to 14.
    piece.size = 8 + chunk.size;
    piece.pad = (chunk.size & 1) != 0;
    return piece;
}

// The input's INFO tags that the result's INFO list lacks, as a second LIST INFO chunk.
void addMissingTags(const ReadAt& input, const Chunk& list, const ReadAt& output, const ChunkList& result,
                    Carriage& carriage) {
    std::string problem;
    std::vector<std::string> ownIds;
    for (const Chunk& own : result.chunks) {
        if (own.id != "LIST" || own.form != "INFO") continue;
        for (const Chunk& tag : infoTags(output, own, result.bigEndian, problem)) ownIds.push_back(tag.id);
    }
    // Trouble in the result's own lists is dropped here, so that only the input's tags are
    // reported.
    problem.clear();
    const std::vector<Chunk> tags = infoTags(input, list, result.bigEndian, problem);
    // "the chunks from byte N on (...)" of the walk, said of the tags.
    if (!problem.empty()) carriage.problems.push_back("the INFO tags" + problem.substr(std::string("the chunks").size()));
    ChunkPiece head;
    head.bytes = {'L', 'I', 'S', 'T', 0, 0, 0, 0, 'I', 'N', 'F', 'O'};
    // The list's size counts the form INFO, hence the 4, and every tag with its header and pad
    // byte. One tag with a 5-byte body adds 14 and makes it 18.
    std::uint64_t size = 4;
    std::vector<ChunkPiece> pieces;
    for (const Chunk& tag : tags) {
        // Compared by id alone: a tag the result already has keeps the result's text. A tag that
        // appears twice in the input and not in the result is carried twice.
        if (std::find(ownIds.begin(), ownIds.end(), tag.id) != ownIds.end()) continue;
        pieces.push_back(wholeChunk(tag));
        size += pieces.back().size + (pieces.back().pad ? 1 : 0);
    }
    // Without this an empty list would be appended.
    if (pieces.empty()) return;
    putWord(head.bytes.data() + 4, static_cast<std::uint32_t>(size), result.bigEndian);
    carriage.pieces.push_back(std::move(head));
    carriage.pieces.insert(carriage.pieces.end(), pieces.begin(), pieces.end());
}

}  // namespace

// Repeats until everything is written, since pwrite may take only part of the data and a signal
// may interrupt it. A return of 0 counts as a failure, or the loop could spin forever.
void writeAt(int fd, const void* data, std::size_t size, std::uint64_t at, const std::string& name) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t put = 0; put < size;) {
        const ssize_t n = ::pwrite(fd, bytes + put, size - put, static_cast<off_t>(at + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError(name + ": writing the carried metadata failed (is the disk full?): " + std::strerror(errno));
        put += static_cast<std::size_t>(n);
    }
}

// The reader holds the descriptor's number, not ownership, so the descriptor must stay open as
// long as the reader is used. pread leaves the file position alone. Reaching the end of the file
// before size bytes have arrived gives false, and the buffer may then be partly filled.
ReadAt readerOf(int fd) {
    return [fd](std::uint64_t at, void* to, std::size_t size) {
        auto* bytes = static_cast<unsigned char*>(to);
        for (std::size_t got = 0; got < size;) {
            const ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
}

// RIFF and RF64 go into each other both ways, AIFF only into AIFF. W64 goes nowhere, not even into
// itself: its chunks are listed for their names only.
bool carriesInto(ChunkContainer from, ChunkContainer to) {
    const auto wave = [](ChunkContainer c) { return c == ChunkContainer::riff || c == ChunkContainer::rf64; };
    return (from == to && (from == ChunkContainer::aiff || wave(from))) || (wave(from) && wave(to));
}

ChunkList listChunks(const ReadAt& read, std::uint64_t fileSize) {
    ChunkList list;
    unsigned char head[12];
    if (fileSize < 12 || !read(0, head, 12)) return list;
    const auto is = [&head](const char* magic, int at) { return std::memcmp(head + at, magic, 4) == 0; };
    if ((is("RIFF", 0) || is("RIFX", 0)) && is("WAVE", 8)) {
        list.container = ChunkContainer::riff;
        list.bigEndian = is("RIFX", 0);
    } else if (is("FORM", 0) && (is("AIFF", 8) || is("AIFC", 8))) {
        list.container = ChunkContainer::aiff;
        list.bigEndian = true;
    } else if ((is("RF64", 0) || is("BW64", 0)) && is("WAVE", 8)) {
        list.container = ChunkContainer::rf64;
    } else if (is("riff", 0)) {
        list.container = ChunkContainer::sixtyFour;
        list.chunks = walkW64(read, fileSize, list.problem);
        return list;
    } else {
        return list;
    }
    // The container's own size where it is within the file; a file cut short is walked to its end.
    std::uint64_t declared = std::uint64_t{word(head + 4, list.bigEndian)} + 8;
    std::uint64_t dataSize = 0;
    if (list.container == ChunkContainer::rf64) {
        unsigned char ds64[28];
        // The 28 bytes from byte 12 on cover the chunk's 8-byte header and the two 64-bit sizes
        // used below, which is why its body must be at least 16 bytes long.
        if (fileSize < 40 || !read(12, ds64, 28) || std::memcmp(ds64, "ds64", 4) != 0 || word(ds64 + 4, false) < 16) {
            list.problem = "the chunks from byte 12 on (no ds64 chunk there)";
            return list;
        }
        declared = little64(ds64 + 8) + 8;  // wraps to a small value for a size past any file: then ignored
        dataSize = little64(ds64 + 16);
    }
    // A size field of 1000 ends the walk at byte 1008, and anything behind that is not taken for
    // chunks. If the file has only 900 bytes, the walk ends at 900. A size field of 0 gives 8,
    // less than the header itself, and falls back to the file size too.
    const std::uint64_t end = declared >= 12 && declared <= fileSize ? declared : fileSize;
    list.chunks = walk(read, 12, end, list.bigEndian, list.problem, dataSize);
    return list;
}

// Only plans: nothing is written, and the pieces refer to positions in the input, which must stay
// unchanged until appendCarriage has copied them. They keep the order of the input's chunks.
Carriage planCarriage(const ReadAt& input, const ChunkList& in, const ReadAt& output, const ChunkList& result) {
    Carriage carriage;
    for (const Chunk& chunk : in.chunks) {
        if (resultsOwn(chunk.id, in.container)) continue;
        // Tags are merged one by one only when the result has an INFO list of its own; otherwise
        // the input's list is carried whole by the branch below.
        if (chunk.id == "LIST" && chunk.form == "INFO" &&
            std::any_of(result.chunks.begin(), result.chunks.end(),
                        [](const Chunk& c) { return c.id == "LIST" && c.form == "INFO"; })) {
            addMissingTags(input, chunk, output, result, carriage);
        } else if (!resultHolds(input, chunk, output, result)) {
            carriage.pieces.push_back(wholeChunk(chunk));
        }
    }
    return carriage;
}

std::vector<std::string> infoTexts(const ReadAt& read, const ChunkList& list) {
    std::vector<std::string> texts;
    for (const Chunk& chunk : list.chunks) {
        if (chunk.id != "LIST" || chunk.form != "INFO") continue;
        std::string problem;
        for (const Chunk& tag : infoTags(read, chunk, list.bigEndian, problem)) {
            texts.push_back(textOf(read, tag));
        }
    }
    return texts;
}

// Names what is lost when no chunks are carried over: everything except what the result writes
// itself and what the library carries. INFO tags are judged singly, so a list is mentioned only
// for the tags that did not get through.
std::vector<std::string> chunksLeftOut(const ReadAt& read, const ChunkList& in, const std::vector<std::string>& readTexts) {
    std::vector<std::string> names;
    for (const Chunk& chunk : in.chunks) {
        if (resultsOwn(chunk.id, in.container) || carriedByLibrary(chunk, in.container)) continue;
        if (chunk.id == "LIST" && chunk.form == "INFO") {
            std::string problem;
            std::vector<std::string> unknown;
            for (const Chunk& tag : infoTags(read, chunk, in.bigEndian, problem)) {
                // The match is by text, not by id: a tag counts as read when any of the texts
                // equals its own. A known tag is therefore still named when its text is missing
                // from them.
                const bool wasRead = std::find(readTexts.begin(), readTexts.end(), textOf(read, tag)) != readTexts.end();
                if (!knownTag(tag.id) || !wasRead) unknown.push_back(tag.id);
            }
            if (!unknown.empty()) names.push_back(tagsName(unknown));
        } else {
            names.push_back(nameOf(chunk));
        }
    }
    if (!in.problem.empty()) names.push_back(in.problem);
    return names;
}

// Returns false before the first write, leaving the output untouched, when the container cannot
// state the new size; a failed read or write throws and may leave part of the pieces behind the
// old end.
bool appendCarriage(int inputFd, int outputFd, std::uint64_t outputSize, const ChunkList& result,
                    const Carriage& carriage, const std::string& name) {
    std::uint64_t at = outputSize + (outputSize & 1);  // chunks start on an even byte
    std::uint64_t total = at;
    // With an output of 1001 bytes and one 13-byte piece that needs a pad, at is 1002 and total
    // 1016, so the size field becomes 1008.
    for (const ChunkPiece& piece : carriage.pieces) total += piece.bytes.size() + piece.size + (piece.pad ? 1 : 0);
    // RF64 keeps its size in the ds64 chunk that comes first, 64 bits wide.
    const bool longSizes = result.container == ChunkContainer::rf64;
    // The size field leaves out the 8 bytes of id and size before it, and outside RF64 it has 32
    // bits. For RF64 the ds64 chunk must be first, because its position is used for the write
    // below.
    if (longSizes ? result.chunks.empty() || result.chunks.front().id != "ds64" : total - 8 > 0xFFFFFFFFu) return false;
    if (at != outputSize) writeAt(outputFd, "", 1, outputSize, name);
    const ReadAt read = readerOf(inputFd);
    std::vector<unsigned char> buffer;
    for (const ChunkPiece& piece : carriage.pieces) {
        writeAt(outputFd, piece.bytes.data(), piece.bytes.size(), at, name);
        at += piece.bytes.size();
        for (std::uint64_t done = 0; done < piece.size;) {
            // Copies at most 1 MiB at a time, so a large chunk never has to fit in memory.
            buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size - done, 1 << 20)));
            if (!read(piece.from + done, buffer.data(), buffer.size())) {
                throw FileError(name + ": the input could not be read again for its chunks");
            }
            writeAt(outputFd, buffer.data(), buffer.size(), at, name);
            at += buffer.size();
            done += buffer.size();
        }
        if (piece.pad) writeAt(outputFd, "", 1, at++, name);
    }
    unsigned char size[8];
    // The size is written last, so until every piece is in place the header still describes the
    // file as it was. The upper half matters only for RF64, whose 64-bit size is little-endian and
    // sits at the start of the ds64 body, 8 bytes into that chunk.
    putWord(size, static_cast<std::uint32_t>(total - 8), result.bigEndian);
    putWord(size + 4, static_cast<std::uint32_t>((total - 8) >> 32), false);
    if (longSizes) writeAt(outputFd, size, 8, result.chunks.front().at + 8, name);
    else writeAt(outputFd, size, 4, 4, name);
    return true;
}

}  // namespace hushmark::cli
