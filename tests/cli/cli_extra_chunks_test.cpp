// The walks of a WAV or AIFF file's chunks and of a FLAC, Ogg or MP3 file's tags, and what of them
// a result of the same container is given: on small files made here, well formed and not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/extra_chunks.h"
#include "cli/tag_blocks.h"
#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

using cli::Chunk;
using cli::ChunkContainer;
using cli::ChunkList;
using Bytes = std::vector<unsigned char>;
using namespace std::string_literals;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes sizeBytes(std::uint32_t v, bool big) {
    Bytes b(4);
    for (int k = 0; k < 4; ++k) b[big ? 3 - k : k] = static_cast<unsigned char>(v >> (8 * k));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A chunk with its pad byte.
Bytes chunk(const std::string& id, const Bytes& body, bool big = false) {
    Bytes b = text(id) + sizeBytes(static_cast<std::uint32_t>(body.size()), big) + body;
    if (body.size() & 1) b.push_back(0);
    return b;
}

Bytes riff(const Bytes& chunks) { return text("RIFF") + sizeBytes(static_cast<std::uint32_t>(chunks.size() + 4), false) + text("WAVE") + chunks; }
Bytes aiff(const Bytes& chunks) { return text("FORM") + sizeBytes(static_cast<std::uint32_t>(chunks.size() + 4), true) + text("AIFF") + chunks; }

const Bytes kFmt(16, 1);
const Bytes kData(6, 2);

Bytes size64(std::uint64_t v) { return sizeBytes(static_cast<std::uint32_t>(v), false) + sizeBytes(static_cast<std::uint32_t>(v >> 32), false); }

// An RF64 file: ds64 (its sizes), fmt, data with the 32-bit size 0xFFFFFFFF, then `after`.
Bytes rf64(const Bytes& data, const Bytes& after) {
    const Bytes rest = chunk("fmt ", kFmt) + text("data") + sizeBytes(0xFFFFFFFFu, false) + data + Bytes(data.size() & 1, 0) + after;
    const std::uint64_t riffSize = 4 + 36 + rest.size();
    return text("RF64") + sizeBytes(0xFFFFFFFFu, false) + text("WAVE") + text("ds64") + sizeBytes(28, false) +
           size64(riffSize) + size64(data.size()) + size64(data.size() / 4) + sizeBytes(0, false) + rest;
}

// A W64 file: 16-byte ids (the name, then a fixed tail), sizes counting the header, 8-byte steps.
Bytes w64(const std::vector<std::pair<std::string, Bytes>>& chunks) {
    const Bytes tail = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    Bytes body;
    for (const auto& [id, data] : chunks) {
        body = body + text(id) + tail + size64(24 + data.size()) + data;
        body.resize((body.size() + 7) / 8 * 8, 0);
    }
    return text("riff") + Bytes(12, 0) + size64(40 + body.size()) + text("wave") + tail + body;
}

cli::ReadAt readerOf(const Bytes& bytes) {
    return [&bytes](std::uint64_t at, void* to, std::size_t size) {
        if (at > bytes.size() || size > bytes.size() - at) return false;
        if (size > 0) std::memcpy(to, bytes.data() + at, size);
        return true;
    };
}

ChunkList listOf(const Bytes& bytes) { return cli::listChunks(readerOf(bytes), bytes.size()); }

std::string idsOf(const ChunkList& list) {
    std::string ids;
    for (const Chunk& c : list.chunks) ids += (ids.empty() ? "" : ",") + c.id + (c.form.empty() ? "" : "/" + c.form);
    return ids;
}


struct WalkCase {
    const char* name;
    Bytes file;
    ChunkContainer container;
    const char* ids;       // the chunks found, in order
    const char* problem;   // a part of the problem reported, or "" for none
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

Bytes truncatedAt(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

Bytes withSize(Bytes b, std::size_t at, std::uint32_t size) {
    const Bytes s = sizeBytes(size, false);
    std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(at));
    return b;
}

const WalkCase kWalks[] = {
    {"OddChunkPadded", riff(chunk("fmt ", kFmt) + chunk("iXML", text("<x/>a")) + chunk("data", kData)),
     ChunkContainer::riff, "fmt ,iXML,data", ""},
    {"ListKinds", riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO") + chunk("IENG", text("me"))) +
                       chunk("LIST", text("adtl"))),
     ChunkContainer::riff, "fmt ,LIST/INFO,LIST/adtl", ""},
    // A size that runs past the file: the walk stops at that chunk, however large the size.
    {"SizePastTheEnd", withSize(riff(chunk("fmt ", kFmt) + chunk("iXML", text("abcd"))), 40, 0xFFFFFFFFu),
     ChunkContainer::riff, "fmt ", "byte 36 on (the iXML chunk"},
    {"GarbageAfterTheChunks", riff(chunk("fmt ", kFmt) + Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}),
     ChunkContainer::riff, "fmt ", "byte 36 on (no chunk header"},
    // A file cut short within its container's size is walked to its end.
    {"ContainerSizeBeyondTheFile", truncatedAt(riff(chunk("fmt ", kFmt) + chunk("data", Bytes(100, 0))), 50),
     ChunkContainer::riff, "fmt ", "the data chunk there runs past"},
    {"TrailingBytesFewerThanAHeader", riff(chunk("fmt ", kFmt)) + Bytes{0, 0, 0}, ChunkContainer::riff, "fmt ", ""},
    {"Aiff", aiff(chunk("COMM", Bytes(18, 0), true) + chunk("MARK", Bytes(3, 1), true) + chunk("SSND", Bytes(8, 0), true)),
     ChunkContainer::aiff, "COMM,MARK,SSND", ""},
    // RF64: the data chunk's size is the ds64 chunk's, and so is the container's.
    {"Rf64", rf64(Bytes(6, 2), chunk("iXML", text("<x/>"))), ChunkContainer::rf64, "ds64,fmt ,data,iXML", ""},
    {"Rf64WithoutDs64", text("RF64") + sizeBytes(0xFFFFFFFFu, false) + text("WAVE") + chunk("fmt ", kFmt) + Bytes(20, 0),
     ChunkContainer::rf64, "", "no ds64 chunk"},
    {"W64", w64({{"fmt ", kFmt}, {"data", Bytes(5, 2)}, {"bext", Bytes(9, 1)}}), ChunkContainer::sixtyFour, "fmt ,data,bext", ""},
    {"W64SizeShorterThanItsHeader", withSize(w64({{"fmt ", kFmt}}), 56, 3), ChunkContainer::sixtyFour, "", "byte 40 on"},
    {"NotAChunkFile", text("fLaC") + Bytes(40, 0), ChunkContainer::other, "", ""},
};

class ChunkWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ChunkWalk, FindsTheChunksAndStopsAtTheFirstThatDoesNotFit) {
    const WalkCase& c = GetParam();
    const ChunkList list = listOf(c.file);
    EXPECT_EQ(list.container, c.container);
    EXPECT_EQ(idsOf(list), c.ids);
    if (*c.problem == '\0') {
        EXPECT_EQ(list.problem, "");
    } else {
        EXPECT_NE(list.problem.find(c.problem), std::string::npos) << list.problem;
    }
    for (const Chunk& k : list.chunks) EXPECT_LE(k.at + 8 + k.size, c.file.size()) << k.id;
}

INSTANTIATE_TEST_SUITE_P(All, ChunkWalk, ::testing::ValuesIn(kWalks), [](const auto& info) { return std::string(info.param.name); });

// The bytes a carriage appends, read from the input.
Bytes appended(const cli::Carriage& carriage, const Bytes& input) {
    Bytes out;
    for (const cli::ChunkPiece& p : carriage.pieces) {
        out = out + p.bytes + Bytes(input.begin() + static_cast<long>(p.from), input.begin() + static_cast<long>(p.from + p.size));
        if (p.pad) out.push_back(0);
    }
    return out;
}

struct CarryCase {
    const char* name;
    Bytes input;
    Bytes result;
    Bytes carried;  // what is appended to the result
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

const Bytes kIxml = chunk("iXML", text("<BWFXML/>"));
const Bytes kBext = chunk("bext", Bytes(602, 7));

const CarryCase kCarries[] = {
    // The audio's own chunks and those the result holds stay the result's; the others come over.
    {"OnlyWhatTheResultLacks",
     riff(chunk("fmt ", kFmt) + chunk("fact", Bytes(4, 1)) + kBext + kIxml + chunk("JUNK", Bytes(8, 0)) + chunk("data", kData) +
          chunk("id3 ", text("ID3abc"))),
     riff(chunk("fmt ", kFmt) + chunk("bext", Bytes(650, 7)) + chunk("data", kData)), kIxml + chunk("id3 ", text("ID3abc"))},
    // INFO tags the result's INFO list lacks go into a second one; those it has are its own.
    {"InfoTagsTheResultLacks",
     riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO") + chunk("INAM", text("Take\0"s)) + chunk("IENG", text("Eng")) +
                                               chunk("IKEY", text("k1"))) + chunk("data", kData)),
     riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO") + chunk("INAM", text("Take"))) + chunk("data", kData)),
     chunk("LIST", text("INFO") + chunk("IENG", text("Eng")) + chunk("IKEY", text("k1")))},
    {"InfoListWholeWhereTheResultHasNone",
     riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO") + chunk("IENG", text("Eng"))) + chunk("data", kData)),
     riff(chunk("fmt ", kFmt) + chunk("data", kData)), chunk("LIST", text("INFO") + chunk("IENG", text("Eng")))},
    {"MarkerLabelsBesideTheResultsInfo",
     riff(chunk("fmt ", kFmt) + chunk("data", kData) + chunk("LIST", text("adtl") + chunk("labl", text("\1\0\0\0Clap\0"s)))),
     riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO")) + chunk("data", kData)),
     chunk("LIST", text("adtl") + chunk("labl", text("\1\0\0\0Clap\0"s)))},
    // AIFF: a second annotation is carried, one the result already holds is not.
    {"AiffAnnotationsAndMarkers",
     aiff(chunk("COMM", Bytes(18, 0), true) + chunk("ANNO", text("one"), true) + chunk("ANNO", text("two"), true) +
          chunk("MARK", Bytes(4, 1), true) + chunk("SSND", Bytes(8, 0), true)),
     aiff(chunk("COMM", Bytes(18, 0), true) + chunk("ANNO", text("one"), true) + chunk("SSND", Bytes(8, 0), true)),
     chunk("ANNO", text("two"), true) + chunk("MARK", Bytes(4, 1), true)},
};

class ChunkCarriage : public ::testing::TestWithParam<CarryCase> {};

TEST_P(ChunkCarriage, AppendsTheInputsChunksTheResultLacks) {
    const CarryCase& c = GetParam();
    const cli::Carriage carriage = cli::planCarriage(readerOf(c.input), listOf(c.input), readerOf(c.result), listOf(c.result));
    EXPECT_TRUE(carriage.problems.empty());
    EXPECT_EQ(appended(carriage, c.input), c.carried);
}

INSTANTIATE_TEST_SUITE_P(All, ChunkCarriage, ::testing::ValuesIn(kCarries), [](const auto& info) { return std::string(info.param.name); });

// An INFO tag that runs past its list: the tags before it are carried, and it is named.
TEST(ChunkCarriage, AnInfoTagPastItsListIsNamed) {
    const Bytes list = text("INFO") + chunk("IENG", text("Eng")) + text("IKEY") + sizeBytes(500, false) + text("k");
    const Bytes input = riff(chunk("fmt ", kFmt) + chunk("LIST", list) + chunk("data", kData));
    const Bytes result = riff(chunk("fmt ", kFmt) + chunk("LIST", text("INFO") + chunk("INAM", text("T"))) + chunk("data", kData));
    const cli::Carriage carriage = cli::planCarriage(readerOf(input), listOf(input), readerOf(result), listOf(result));
    EXPECT_EQ(appended(carriage, input), chunk("LIST", text("INFO") + chunk("IENG", text("Eng"))));
    ASSERT_EQ(carriage.problems.size(), 1u);
    EXPECT_EQ(carriage.problems[0], "the INFO tags from byte 60 on (the IKEY chunk there runs past the end of its container)");
}

// Into a real file: the pieces after an even end, the container's size set again, and the result
// walks as one whole file.
// Carries the input's chunks into the result as the program does, through files in `dir`:
// in.wav, and out.wav, to which they are appended. Gives out.wav's bytes afterwards.
Bytes carriedThroughFiles(const ScratchFolder& dir, const Bytes& input, const Bytes& result) {
    const auto write = [](const std::string& path, const Bytes& b) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    };
    write(dir / "in.wav", input);
    write(dir / "out.wav", result);
    const int in = ::open((dir / "in.wav").c_str(), O_RDONLY);
    const int out = ::open((dir / "out.wav").c_str(), O_RDWR);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    const cli::Carriage carriage = cli::planCarriage(readerOf(input), listOf(input), readerOf(result), listOf(result));
    EXPECT_TRUE(cli::appendCarriage(in, out, result.size(), listOf(result), carriage, "out.wav"));
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    const std::string bytes = readText(dir / "out.wav");
    return Bytes(bytes.begin(), bytes.end());
}

TEST(ChunkCarriageIntoAFile, SetsTheContainerSizeAndAlignsTheChunks) {
    ScratchFolder dir;
    const Bytes input = riff(chunk("fmt ", kFmt) + chunk("data", kData) + chunk("iXML", text("odd")) + chunk("ID3 ", text("tag!")));
    Bytes result = riff(chunk("fmt ", kFmt) + chunk("data", Bytes(5, 2)));
    result.pop_back();  // the last chunk's pad byte missing: the carried chunks start after it, on an even byte
    const Bytes whole = carriedThroughFiles(dir, input, result);
    const ChunkList list = listOf(whole);
    EXPECT_EQ(idsOf(list), "fmt ,data,iXML,ID3 ");
    EXPECT_EQ(list.problem, "");
    EXPECT_EQ(whole.size() % 2, 0u);
    EXPECT_EQ(Bytes(whole.begin() + 4, whole.begin() + 8), sizeBytes(static_cast<std::uint32_t>(whole.size() - 8), false));
}

// RF64 keeps its size in the ds64 chunk, 64 bits wide; the 32-bit field stays 0xFFFFFFFF.
TEST(ChunkCarriageIntoAFile, SetsAnRf64FilesSizeInItsDs64Chunk) {
    ScratchFolder dir;
    const Bytes input = riff(chunk("fmt ", kFmt) + chunk("data", kData) + chunk("iXML", text("<x/>")));
    const Bytes result = rf64(kData, {});
    EXPECT_TRUE(cli::carriesInto(listOf(input).container, listOf(result).container));
    const Bytes whole = carriedThroughFiles(dir, input, result);
    EXPECT_EQ(idsOf(listOf(whole)), "ds64,fmt ,data,iXML");
    EXPECT_EQ(Bytes(whole.begin() + 4, whole.begin() + 8), sizeBytes(0xFFFFFFFFu, false));
    EXPECT_EQ(Bytes(whole.begin() + 20, whole.begin() + 28), size64(whole.size() - 8));
}

// What another container leaves out is named; what libsndfile carries itself is not among it,
// but a tag it knows and did not read (a comment too long for it) is.
TEST(ChunksLeftOut, NamesTheChunksAndTheInfoTagsNotRead) {
    const Bytes input = riff(chunk("fmt ", kFmt) + kBext + kIxml +
                             chunk("LIST", text("INFO") + chunk("INAM", text("T\0"s)) + chunk("IENG", text("E")) +
                                               chunk("ITCH", text("x")) + chunk("ICMT", text("long\0"s))) +
                             chunk("data", kData) + chunk("LIST", text("adtl")) + chunk("XYZ ", text("?")));
    const std::vector<std::string> names = cli::chunksLeftOut(readerOf(input), listOf(input), {"T"});
    const std::vector<std::string> expected = {"the iXML chunk", "the INFO tags IENG, ITCH and ICMT",
                                               "the marker labels and notes (LIST adtl)", "the XYZ chunk"};
    EXPECT_EQ(names, expected);
}


Bytes big24(std::size_t v) { return {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

// A FLAC metadata block; `last` flags the last one.
Bytes block(int type, const Bytes& body, bool last = false) {
    return Bytes{static_cast<unsigned char>(type | (last ? 0x80 : 0))} + big24(body.size()) + body;
}

Bytes comments(const std::vector<std::string>& entries, const std::string& vendor = "v") {
    return cli::commentBytes(cli::VorbisComments{vendor, entries});
}

const Bytes kStreamInfo(34, 5);
const Bytes kFrames = {0xFF, 0xF8, 1, 2, 3, 4, 5, 6, 7};

struct FlacWalkCase {
    const char* name;
    Bytes file;
    std::vector<int> types;
    std::size_t framesAt;  // 0: the walk did not reach the frames
    bool problem;
};

void PrintTo(const FlacWalkCase& c, std::ostream* os) { *os << c.name; }

const FlacWalkCase kFlacWalks[] = {
    {"Blocks", text("fLaC") + block(0, kStreamInfo) + block(4, comments({"A=b"})) + block(1, Bytes(3, 0), true) + kFrames,
     {0, 4, 1}, 4 + 38 + 4 + 16 + 7, false},
    {"AfterAnId3Tag", text("ID3") + Bytes{3, 0, 0, 0, 0, 0, 2} + Bytes(2, 0) + text("fLaC") + block(0, kStreamInfo, true) + kFrames,
     {0}, 12 + 4 + 38, false},
    {"BlockPastTheEnd", text("fLaC") + block(0, kStreamInfo) + Bytes{6, 0xFF, 0xFF, 0xFF, 1, 2}, {0}, 0, true},
    {"NoLastBlock", text("fLaC") + block(0, kStreamInfo), {0}, 0, true},
    {"NotFlac", text("OggS") + Bytes(60, 0), {}, 0, false},
};

class FlacBlockWalk : public ::testing::TestWithParam<FlacWalkCase> {};

TEST_P(FlacBlockWalk, FindsTheBlocksAndWhereTheFramesStart) {
    const FlacWalkCase& c = GetParam();
    const cli::FlacLayout layout = cli::listFlacBlocks(readerOf(c.file), c.file.size());
    std::vector<int> types;
    for (const cli::FlacBlock& b : layout.blocks) types.push_back(b.type);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(layout.framesAt, c.framesAt);
    EXPECT_EQ(layout.problem.empty(), !c.problem) << layout.problem;
}

INSTANTIATE_TEST_SUITE_P(All, FlacBlockWalk, ::testing::ValuesIn(kFlacWalks), [](const auto& info) { return std::string(info.param.name); });

// Comment structures whose lengths run past their data are refused, whatever the count says.
TEST(VorbisComments, LengthsPastTheDataAreRefused) {
    const Bytes good = comments({"TITLE=Take", "ARTIST=A"});
    const auto parsed = cli::parseComments(good.data(), good.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries, (std::vector<std::string>{"TITLE=Take", "ARTIST=A"}));
    const std::vector<Bytes> bad = {
        truncatedAt(good, good.size() - 1),
        text("\5\0\0\0ab"s),                                   // a vendor longer than the data
        text("\1\0\0\0v\xff\xff\xff\xff"s),               // four billion comments, none there
        text("\1\0\0\0v\1\0\0\0\xff\xff\xff\x7f" "A"s),  // a comment longer than the data
    };
    for (const Bytes& b : bad) EXPECT_FALSE(cli::parseComments(b.data(), b.size()));
}

// An Ogg page of one stream; `laces` are the segment lengths of its packets' parts.
Bytes oggPage(const Bytes& body, const std::vector<unsigned char>& laces, std::uint32_t serial = 7) {
    Bytes page = text("OggS") + Bytes(10, 0) + sizeBytes(serial, false) + Bytes(8, 0);
    page.push_back(static_cast<unsigned char>(laces.size()));
    return page + Bytes(laces.begin(), laces.end()) + body;
}

// The comment packet is the second packet of the first stream, also across pages and with
// another stream's page between them.
TEST(OggComments, FromTheSecondPacketAcrossPages) {
    const Bytes identification = text("\1vorbis") + Bytes(23, 0);
    const Bytes packet = Bytes{3} + text("vorbis") + comments({"COMPOSER=Someone", "COMMENT=" + std::string(300, 'x')});
    const Bytes first(packet.begin(), packet.begin() + 255);
    const Bytes rest(packet.begin() + 255, packet.end());
    const Bytes file = oggPage(identification, {30}) + oggPage(Bytes(4, 9), {4}, 8) + oggPage(first, {255}) +
                       oggPage(rest, {static_cast<unsigned char>(rest.size())});
    const auto parsed = cli::oggComments(readerOf(file), file.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries.at(0), "COMPOSER=Someone");
    EXPECT_EQ(parsed->entries.size(), 2u);
    const Bytes cut = truncatedAt(file, file.size() - 10);
    EXPECT_FALSE(cli::oggComments(readerOf(cut), cut.size()));
}

Bytes id3Frame(const std::string& id, const Bytes& body) { return text(id) + sizeBytes(static_cast<std::uint32_t>(body.size()), true) + Bytes(2, 0) + body; }

TEST(Id3Frames, AreListedUpToThePaddingOrAFrameThatDoesNotFit) {
    const Bytes frames = id3Frame("TIT2", text("\0Take"s)) + id3Frame("APIC", Bytes(40, 1)) + id3Frame("TCOM", text("\0me"s));
    const auto tag = [](const Bytes& body, std::size_t size) {
        return text("ID3") + Bytes{3, 0, 0, 0, 0, static_cast<unsigned char>(size >> 7), static_cast<unsigned char>(size & 0x7F)} + body;
    };
    const Bytes padded = tag(frames + Bytes(20, 0), frames.size() + 20) + kFrames;
    EXPECT_EQ(cli::id3Frames(readerOf(padded), padded.size()), (std::vector<std::string>{"TIT2", "APIC", "TCOM"}));
    const Bytes tooLong = tag(id3Frame("TIT2", text("\0a"s)) + text("APIC") + sizeBytes(9999, true) + Bytes(2, 0), 40);
    EXPECT_EQ(cli::id3Frames(readerOf(tooLong), tooLong.size()), (std::vector<std::string>{"TIT2"}));
}

// A FLAC result gets the input's comments it lacks, less REPLAYGAIN, and its PICTURE and
// APPLICATION blocks; never the input's SEEKTABLE. The last block alone is flagged last.
TEST(FlacCarriage, CommentsAndBlocksTheResultLacks) {
    const Bytes picture(20, 6);
    const Bytes application = text("abcd") + Bytes(5, 2);
    const Bytes input = text("fLaC") + block(0, Bytes(34, 1)) + block(3, Bytes(18, 3)) +
                        block(4, comments({"TITLE=Take", "ARTIST=A", "ARTIST=B", "REPLAYGAIN_TRACK_GAIN=-3 dB", "ISRC=X1"})) +
                        block(6, picture) + block(2, application) + block(1, Bytes(10, 0), true) + kFrames;
    const Bytes result = text("fLaC") + block(0, kStreamInfo) + block(4, comments({"title=Take", "artist=A"}, "lib"), true) + kFrames;
    const auto in = cli::listFlacBlocks(readerOf(input), input.size());
    const auto out = cli::listFlacBlocks(readerOf(result), result.size());
    const Bytes expected = block(0, kStreamInfo) + block(4, comments({"title=Take", "artist=A", "ARTIST=B", "ISRC=X1"}, "lib")) +
                           block(6, picture) + block(2, application, true);
    EXPECT_EQ(cli::carriedFlacMetadata(readerOf(input), in, readerOf(result), out), expected);
    // A result holding all of it is given nothing.
    const Bytes whole = text("fLaC") + expected + kFrames;
    const auto wholeLayout = cli::listFlacBlocks(readerOf(whole), whole.size());
    EXPECT_TRUE(cli::carriedFlacMetadata(readerOf(input), in, readerOf(whole), wholeLayout).empty());
}

// The new blocks go before the frames, which are moved whole, in a real file.
TEST(FlacCarriage, RewritesTheMetadataAndMovesTheFrames) {
    ScratchFolder dir;
    Bytes frames(3 << 20);  // longer than the block the frames are moved in
    for (std::size_t k = 0; k < frames.size(); ++k) frames[k] = static_cast<unsigned char>(k * 7 + (k >> 12));
    const Bytes result = text("fLaC") + block(0, kStreamInfo, true) + frames;
    std::ofstream(dir / "r.flac", std::ios::binary).write(reinterpret_cast<const char*>(result.data()), static_cast<long>(result.size()));
    const Bytes metadata = block(0, kStreamInfo) + block(6, Bytes(1000, 6), true);
    const int fd = ::open((dir / "r.flac").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    cli::rewriteFlacMetadata(fd, result.size(), cli::listFlacBlocks(readerOf(result), result.size()), metadata, "r.flac");
    ::close(fd);
    const std::string bytes = readText(dir / "r.flac");
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), text("fLaC") + metadata + frames);
}

// What another container leaves out: the blocks, each comment whose value libsndfile did not
// keep (a second ARTIST among them), REPLAYGAIN apart; into FLAC only REPLAYGAIN.
TEST(TagsLeftOut, NamesBlocksCommentsAndStaleOnes) {
    const Bytes input = text("fLaC") + block(0, kStreamInfo) + block(3, Bytes(18, 3)) +
                        block(4, comments({"TITLE=Take", "ARTIST=A", "ARTIST=B", "REPLAYGAIN_TRACK_PEAK=0.9", "ISRC=X1"})) +
                        block(6, Bytes(20, 6), true) + kFrames;
    const auto wav = cli::tagsLeftOut(readerOf(input), input.size(), {"Take", "A"}, false);
    EXPECT_EQ(wav.lost, (std::vector<std::string>{"the PICTURE block (cover art)", "the comments ARTIST and ISRC"}));
    EXPECT_EQ(wav.stale, std::vector<std::string>{"REPLAYGAIN_TRACK_PEAK"});
    const auto flac = cli::tagsLeftOut(readerOf(input), input.size(), {"Take", "A"}, true);
    EXPECT_TRUE(flac.lost.empty());
    EXPECT_EQ(flac.stale, std::vector<std::string>{"REPLAYGAIN_TRACK_PEAK"});
}

}  // namespace
}  // namespace hushmark::test
