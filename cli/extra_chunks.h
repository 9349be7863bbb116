// Extra chunks: what a WAV or AIFF file holds besides its audio and besides what libsndfile reads
// and writes again (iXML, marker labels and notes, INFO tags libsndfile does not know, id3 tags,
// AIFF markers, comments and instrument data, the chunks of other programs), and the way they
// reach a result in the same container.
//
// libsndfile writes the result's own chunks (fmt, data, bext, the strings it knows, ...). Each
// chunk of the input whose kind the result then lacks is appended at the result's end, and the
// container's size is set again. Chunks that describe the audio (fmt, data, fact, ds64, PEAK,
// COMM, SSND, ...) belong to the result alone and are never copied. Positions in cue, adtl and
// MARK chunks stay right: the result has the input's length.
//
// Every length is read from the file and checked against the file's size: where a chunk runs past
// the end or a header does not hold together, the walk stops there, and what follows is named as
// not carried rather than read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hushmark::cli {

// Reads `size` bytes at `at` into `to`; false when fewer were there.
using ReadAt = std::function<bool(std::uint64_t at, void* to, std::size_t size)>;

// riff: WAV and WAVEX; rf64: RF64 and BW64, WAV's chunks with 64-bit sizes in a ds64 chunk;
// sixtyFour: W64, whose chunks go by 16-byte ids and are not walked.
enum class ChunkContainer { other, riff, rf64, aiff, sixtyFour };

// Whether the chunks of a file in `from` can be carried into one in `to`: the same container,
// or WAV and RF64, whose chunks are alike.
bool carriesInto(ChunkContainer from, ChunkContainer to);

struct Chunk {
    std::string id;            // four characters: "iXML", "LIST", "MARK", ...
    std::string form;          // a LIST chunk's kind ("INFO", "adtl"), else empty
    std::uint64_t at = 0;      // of its 8-byte header
    std::uint64_t size = 0;    // of its body, without the pad byte
    std::uint64_t end() const { return at + 8 + size + (size & 1); }
};

struct ChunkList {
    ChunkContainer container = ChunkContainer::other;
    bool bigEndian = false;    // RIFX and AIFF
    std::vector<Chunk> chunks;
    std::string problem;       // why the walk stopped before the end, or empty
};

// The chunks of a file of `fileSize` bytes.
ChunkList listChunks(const ReadAt& read, std::uint64_t fileSize);

// What is appended to a result: bytes made here, then `size` bytes of the input from `from`,
// then a zero pad byte where `pad` is set.
struct ChunkPiece {
    std::vector<unsigned char> bytes;
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    bool pad = false;
};

struct Carriage {
    std::vector<ChunkPiece> pieces;    // appended in this order
    std::vector<std::string> problems; // what could not be read, by name ("the INFO tags from byte 90 on (...)")
};

// What of the input goes into a result of the same container that holds `result`'s chunks.
Carriage planCarriage(const ReadAt& input, const ChunkList& in, const ReadAt& output, const ChunkList& result);

// The input's chunks that a result in another container leaves out, by name ("the iXML chunk",
// "the INFO tags IENG and ITCH", ...); those libsndfile carries itself are not among them. An
// INFO tag libsndfile knows is carried only where its text is among `readTexts`, the strings
// libsndfile read (it reads none longer than about 2 KB).
std::vector<std::string> chunksLeftOut(const ReadAt& read, const ChunkList& in, const std::vector<std::string>& readTexts);

// The texts of a WAV file's INFO tags, without their closing NULs.
std::vector<std::string> infoTexts(const ReadAt& read, const ChunkList& list);

// Appends the pieces (read from `inputFd`) to the file `outputFd` of `outputSize` bytes and sets
// its container size. False, with nothing written, when the result would pass the 32-bit size of
// its container. Throws FileError (naming `name`) on a failed read or write.
bool appendCarriage(int inputFd, int outputFd, std::uint64_t outputSize, const ChunkList& result,
                    const Carriage& carriage, const std::string& name);

// A reader of an open file.
ReadAt readerOf(int fd);
// Writes all of `data` at `at`; throws FileError naming `name`.
void writeAt(int fd, const void* data, std::size_t size, std::uint64_t at, const std::string& name);

}  // namespace hushmark::cli
