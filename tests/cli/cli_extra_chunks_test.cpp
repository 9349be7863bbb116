// The walk of a WAV or AIFF file's chunks and what of them a result of the same container is
// given: on small files made here, well formed and not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/extra_chunks.h"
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

cli::ReadAt readerOf(const Bytes& bytes) {
    return [&bytes](std::uint64_t at, void* to, std::size_t size) {
        if (at > bytes.size() || size > bytes.size() - at) return false;
        std::memcpy(to, bytes.data() + at, size);
        return true;
    };
}

ChunkList listOf(const Bytes& bytes) { return cli::listChunks(readerOf(bytes), bytes.size()); }

std::string idsOf(const ChunkList& list) {
    std::string ids;
    for (const Chunk& c : list.chunks) ids += (ids.empty() ? "" : ",") + c.id + (c.form.empty() ? "" : "/" + c.form);
    return ids;
}

const Bytes kFmt(16, 1);
const Bytes kData(6, 2);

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
    {"Rf64NotWalked", text("RF64") + sizeBytes(0xFFFFFFFFu, false) + text("WAVE") + chunk("ds64", Bytes(28, 0)),
     ChunkContainer::sixtyFour, "", ""},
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

// Into a real file: the pieces after an even end, the container's size set again, and the result
// walks as one whole file.
TEST(ChunkCarriageIntoAFile, SetsTheContainerSizeAndAlignsTheChunks) {
    ScratchFolder dir;
    const Bytes input = riff(chunk("fmt ", kFmt) + chunk("data", kData) + chunk("iXML", text("odd")) + chunk("ID3 ", text("tag!")));
    Bytes result = riff(chunk("fmt ", kFmt) + chunk("data", Bytes(5, 2)));
    result.pop_back();  // the last chunk's pad byte missing: the carried chunks start after it, on an even byte
    const auto write = [](const std::string& path, const Bytes& b) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
    };
    write(dir / "in.wav", input);
    write(dir / "out.wav", result);
    const int in = ::open((dir / "in.wav").c_str(), O_RDONLY);
    const int out = ::open((dir / "out.wav").c_str(), O_RDWR);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const cli::Carriage carriage = cli::planCarriage(readerOf(input), listOf(input), readerOf(result), listOf(result));
    EXPECT_TRUE(cli::appendCarriage(in, out, result.size(), listOf(result), carriage, "out.wav"));
    ::close(in);
    ::close(out);
    const std::string bytes = readText(dir / "out.wav");
    const Bytes whole(bytes.begin(), bytes.end());
    const ChunkList list = listOf(whole);
    EXPECT_EQ(idsOf(list), "fmt ,data,iXML,ID3 ");
    EXPECT_EQ(list.problem, "");
    EXPECT_EQ(whole.size() % 2, 0u);
    EXPECT_EQ(Bytes(whole.begin() + 4, whole.begin() + 8), sizeBytes(static_cast<std::uint32_t>(whole.size() - 8), false));
}

// What another container leaves out is named; what libsndfile carries itself is not among it.
TEST(ChunksLeftOut, NamesTheChunksAndTheUnknownInfoTags) {
    const Bytes input = riff(chunk("fmt ", kFmt) + kBext + kIxml +
                             chunk("LIST", text("INFO") + chunk("INAM", text("T")) + chunk("IENG", text("E")) + chunk("ITCH", text("x"))) +
                             chunk("data", kData) + chunk("LIST", text("adtl")) + chunk("XYZ ", text("?")));
    const std::vector<std::string> names = cli::chunksLeftOut(readerOf(input), listOf(input));
    const std::vector<std::string> expected = {"the iXML chunk", "the INFO tags IENG and ITCH",
                                               "the marker labels and notes (LIST adtl)", "the XYZ chunk"};
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace hushmark::test
