// Formats and metadata kept whole: every container and sample format comes out as it went in,
// with everything libsndfile carries (text strings, BWF bext, cue points, instrument data, the
// channel map) and, in WAV, RF64, AIFF and FLAC, the chunks and blocks it does not write, byte
// for byte; what the result cannot take is named; lossy results keep the input's bitrate. The stand-in plug-in halves every sample, so the samples are checked too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

// What a file carries besides its samples, as libsndfile reads it.
struct Carried {
    SF_INFO info{};
    std::map<int, std::string> strings;
    std::string bextReference;  // empty: no bext chunk
    std::vector<std::uint32_t> cuePositions;
    int instrumentNote = -1;    // -1: no instrument chunk
    int loops = 0;
    std::vector<int> channelMap;
};

Carried carriedBy(const std::string& path) {
    Carried c;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &c.info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    for (int field = SF_STR_FIRST; field <= SF_STR_LAST; ++field) {
        if (const char* text = sf_get_string(file, field)) c.strings[field] = text;
    }
    SF_BROADCAST_INFO bext{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE) {
        c.bextReference.assign(bext.originator_reference, strnlen(bext.originator_reference, sizeof bext.originator_reference));
    }
    SF_CUES cues{};
    if (sf_command(file, SFC_GET_CUE, &cues, sizeof cues) == SF_TRUE) {
        for (std::uint32_t k = 0; k < cues.cue_count; ++k) c.cuePositions.push_back(cues.cue_points[k].sample_offset);
    }
    SF_INSTRUMENT instrument{};
    if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
        c.instrumentNote = instrument.basenote;
        c.loops = instrument.loop_count;
    }
    std::vector<int> map(static_cast<std::size_t>(c.info.channels));
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        c.channelMap = map;
    }
    sf_close(file);
    return c;
}

const int kMap8[] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                     SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};

// A file with every item of metadata offered; the container keeps what it can.
void writeWithEverything(const std::string& path, int format, int channels, const std::vector<float>& samples,
                         double level = -1.0) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    if (level >= 0.0) {
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III) {
            int constant = SF_BITRATE_MODE_CONSTANT;
            sf_command(file, SFC_SET_BITRATE_MODE, &constant, sizeof constant);
        }
        sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    const std::pair<int, const char*> strings[] = {
        {SF_STR_TITLE, "Take 4"}, {SF_STR_COPYRIGHT, "(c) tests"}, {SF_STR_SOFTWARE, "writer"},
        {SF_STR_ARTIST, "Hushmark tests"}, {SF_STR_COMMENT, "fan in the room"}, {SF_STR_DATE, "2024-05-01"},
        {SF_STR_ALBUM, "Field"}, {SF_STR_LICENSE, "CC0"}, {SF_STR_TRACKNUMBER, "7"}, {SF_STR_GENRE, "Speech"}};
    for (const auto& [field, text] : strings) sf_set_string(file, field, text);
    SF_BROADCAST_INFO bext{};
    std::strcpy(bext.description, "interview");
    std::strcpy(bext.originator, "recorder");
    std::strcpy(bext.originator_reference, "REF-0042");
    std::strcpy(bext.origination_date, "2024-05-01");
    bext.version = 1;
    sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
    SF_CUES cues{};
    cues.cue_count = 2;
    for (std::uint32_t k = 0; k < 2; ++k) {
        cues.cue_points[k].indx = static_cast<std::int32_t>(k + 1);
        cues.cue_points[k].position = 1000 + 5000 * k;
        cues.cue_points[k].sample_offset = 1000 + 5000 * k;
        cues.cue_points[k].fcc_chunk = 0x61746164;  // "data"
    }
    sf_command(file, SFC_SET_CUE, &cues, sizeof cues);
    SF_INSTRUMENT instrument{};
    instrument.basenote = 57;
    instrument.velocity_hi = 127;
    instrument.key_hi = 127;
    instrument.loop_count = 1;
    instrument.loops[0] = {SF_LOOP_FORWARD, 100, 9000, 0};
    sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
    if (channels == 8 || channels == 2) {
        std::vector<int> map(kMap8, kMap8 + channels);
        sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
    }
    const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    if (sf_close(file) != 0 || written != frames) throw std::runtime_error("writing " + path + " failed");
}

enum Item : unsigned { kStrings = 1, kBext = 2, kCues = 4, kInstrument = 8, kChannelMap = 16 };

struct FormatCase {
    const char* name;
    int format;
    const char* file;   // the input's name: the result takes it in --output-dir
    int channels;
    unsigned items;     // the items this container must carry (the input is checked to have them)
    double tolerance;   // of a sample against input * 0.5: half a step of the format's grid at most
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

constexpr double kHalfStep16 = 1.0 / 65536.0;
constexpr double kHalfStep24 = 1.0 / 16777216.0;
// u-law and A-law: steps grow with the level, to 1/32 of full scale in the top segment.
constexpr double kCompandedStep = 1.0 / 32.0;

const FormatCase kFormats[] = {
    {"WavPcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "take.wav", 2, kStrings | kBext | kCues | kInstrument, kHalfStep16},
    {"WavULaw", SF_FORMAT_WAV | SF_FORMAT_ULAW, "take.wav", 1, kStrings | kBext | kCues, kCompandedStep},
    {"WavALaw", SF_FORMAT_WAV | SF_FORMAT_ALAW, "take.wav", 2, kStrings | kBext, kCompandedStep},
    {"WavexEightChannels", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "surround.wav", 8, kStrings | kBext | kCues | kChannelMap, kHalfStep24},
    {"Rf64NamedWav", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, "long.wav", 2, kStrings | kBext | kChannelMap, kHalfStep24},
    {"Rf64Float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, "long.rf64", 2, kBext, 0.0},
    {"W64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "take.w64", 2, 0, kHalfStep16},
    {"CafDouble", SF_FORMAT_CAF | SF_FORMAT_DOUBLE, "take.caf", 2, kStrings, 0.0},
    {"CafALaw", SF_FORMAT_CAF | SF_FORMAT_ALAW, "take.caf", 1, kStrings, kCompandedStep},
    {"NistNamedWav", SF_FORMAT_NIST | SF_FORMAT_PCM_16, "corpus.wav", 1, 0, kHalfStep16},
    {"NistULaw", SF_FORMAT_NIST | SF_FORMAT_ULAW, "corpus.sph", 1, 0, kCompandedStep},
    {"AuULaw", SF_FORMAT_AU | SF_FORMAT_ULAW, "phone.au", 1, 0, kCompandedStep},
    {"AiffPcm24", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "take.aiff", 2, kStrings | kChannelMap, kHalfStep24},
    {"AifcFloatNamedAif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "take.aif", 2, kStrings, 0.0},
    {"Flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "take.flac", 2, kStrings, kHalfStep24},
    {"Flac8", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, "take.flac", 1, kStrings, 1.0 / 256.0},
};

class FormatsKeptWhole : public ::testing::TestWithParam<FormatCase> {};

// Cleaned into a folder under its own name, the way a batch is run: the same container and
// subtype, every item of metadata that the input holds, no warning, and the samples halved.
TEST_P(FormatsKeptWhole, ThroughAnOutputFolder) {
    const FormatCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / c.file;
    writeWithEverything(input, c.format, c.channels, burstsUnderNoise(kRate / 2, c.channels, kRate));
    std::filesystem::create_directory(dir / "out");
    const RunResult run = hushmark({"denoise", input, "--output-dir", dir / "out", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    const Carried in = carriedBy(input);
    const Carried out = carriedBy(dir / ("out/" + std::string(c.file)));
    EXPECT_EQ(in.info.format & ~SF_FORMAT_ENDMASK, c.format) << std::hex << in.info.format;
    EXPECT_EQ(out.info.format, in.info.format) << std::hex << out.info.format;
    EXPECT_EQ(out.info.frames, in.info.frames);
    EXPECT_EQ(out.info.channels, c.channels);
    // The fixture must hold what the container carries, or the comparisons below prove nothing.
    if (c.items & kStrings) { EXPECT_GE(in.strings.size(), 5u); }
    if (c.items & kBext) { EXPECT_EQ(in.bextReference, "REF-0042"); }
    if (c.items & kCues) { EXPECT_EQ(in.cuePositions.size(), 2u); }
    if (c.items & kInstrument) { EXPECT_EQ(in.instrumentNote, 57); }
    if (c.items & kChannelMap) { EXPECT_EQ(in.channelMap.size(), static_cast<std::size_t>(c.channels)); }
    EXPECT_EQ(out.strings, in.strings);
    EXPECT_EQ(out.bextReference, in.bextReference);
    EXPECT_EQ(out.cuePositions, in.cuePositions);
    EXPECT_EQ(out.instrumentNote, in.instrumentNote);
    EXPECT_EQ(out.loops, in.loops);
    EXPECT_EQ(out.channelMap, in.channelMap);

    const Sound a = readSound(input);
    const Sound b = readSound(dir / ("out/" + std::string(c.file)));
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (std::size_t k = 0; k < a.samples.size(); ++k) {
        ASSERT_NEAR(b.samples[k], 0.5 * a.samples[k], c.tolerance) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(All, FormatsKeptWhole, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// In place the file keeps everything too: the BWF chunk and the cue points of a broadcast WAV.
TEST(FormatsKeptWholeInPlace, BroadcastWav) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeWithEverything(input, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, burstsUnderNoise(kRate / 2, 2, kRate));
    const Carried before = carriedBy(input);
    const RunResult run = hushmark({"denoise", input, "--in-place", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                   {{"HUSHMARK_FAKE_MODE", "replace"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const Carried after = carriedBy(input);
    EXPECT_EQ(after.info.format, before.info.format);
    EXPECT_EQ(after.strings, before.strings);
    EXPECT_EQ(after.bextReference, "REF-0042");
    EXPECT_EQ(after.cuePositions, before.cuePositions);
    EXPECT_EQ(after.instrumentNote, 57);
}

// Into another container, what it cannot hold is named in a warning, and the rest is kept.
TEST(FormatsKeptWhole, ItemsAnotherContainerCannotKeepAreNamed) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeWithEverything(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, burstsUnderNoise(kRate / 2, 2, kRate));
    const RunResult run = hushmark({"denoise", input, "-o", dir / "take.flac", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* item : {"warning", "take.flac", "broadcast (BWF bext)", "cue points", "instrument"}) {
        EXPECT_NE(run.err.find(item), std::string::npos) << item << " in:\n" << run.err;
    }
    const Carried out = carriedBy(dir / "take.flac");
    EXPECT_EQ(out.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(out.strings, carriedBy(input).strings);
}

// Where a file made by libsndfile keeps its container's size: RIFF and AIFF in 32 bits after
// the magic, RF64 in 64 bits in the ds64 chunk that comes first.
std::size_t sizeFieldOf(const std::string& bytes) { return bytes.compare(0, 4, "RF64") == 0 ? 20 : 4; }

std::uint64_t containerSize(const std::string& bytes, bool bigEndian) {
    const std::size_t at = sizeFieldOf(bytes);
    std::uint64_t size = 0;
    for (std::size_t k = 0; k < (at == 20 ? 8u : 4u); ++k) {
        size |= std::uint64_t{static_cast<unsigned char>(bytes[at + (bigEndian ? 3 - k : k)])} << (8 * k);
    }
    return size;
}

// Chunks libsndfile neither reads nor writes, added to a file it made: appended at its end with
// the container's size set again (RIFF little-endian, AIFF big-endian, RF64 in its ds64 chunk).
void appendChunks(const std::string& path, const std::vector<std::string>& chunks, bool bigEndian) {
    std::string bytes = readText(path);
    for (const std::string& c : chunks) bytes += c;
    const std::uint64_t size = bytes.size() - 8;
    const std::size_t at = sizeFieldOf(bytes);
    for (std::size_t k = 0; k < (at == 20 ? 8u : 4u); ++k) bytes[at + (bigEndian ? 3 - k : k)] = static_cast<char>(size >> (8 * k));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string chunkBytes(const std::string& id, const std::string& body, bool bigEndian) {
    std::string b = id;
    for (int k = 0; k < 4; ++k) b += static_cast<char>(body.size() >> (8 * (bigEndian ? 3 - k : k)));
    b += body;
    if (body.size() & 1) b += '\0';
    return b;
}

struct ChunkCase {
    const char* name;
    int format;
    const char* file;
    const char* result;  // empty: in place
    bool bigEndian;
    std::vector<std::pair<std::string, std::string>> chunks;  // id and body, added to the input
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

const std::string kLabels = "adtl" + chunkBytes("labl", std::string("\1\0\0\0Clap\0", 9), false) +
                            chunkBytes("labl", std::string("\2\0\0\0Answer\0", 11), false);

const ChunkCase kChunkCases[] = {
    {"Wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "take.wav", "clean.wav", false,
     {{"iXML", "<BWFXML><TAKE>4</TAKE></BWFXML>"}, {"LIST", kLabels}, {"id3 ", "ID3\3\0\0\0\0\0\0"}, {"XYZ ", "odd"}}},
    {"WavInPlace", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "take.wav", "", false, {{"iXML", "<BWFXML/>"}, {"LIST", kLabels}}},
    {"Wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "take.wav", "clean.wav", false, {{"iXML", "<BWFXML/>"}}},
    {"Rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, "take.rf64", "clean.rf64", false, {{"iXML", "<BWFXML/>"}, {"LIST", kLabels}}},
    {"WavIntoRf64", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "take.wav", "clean.rf64", false, {{"iXML", "<BWFXML/>"}}},
    {"Aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "take.aiff", "clean.aiff", true,
     {{"ANNO", "second note"}, {"INST", std::string("\x3c\0\0\x7f\1\x7f\0\0\0\1\0\1\0\2\0\0\0\0\0\0", 20)}, {"COMT", std::string("\0\1\0\0\0\0\0\1\0\3fan\0", 14)}, {"APPL", "stoc"}}},
};

class ChunksCarried : public ::testing::TestWithParam<ChunkCase> {};

// Into a result of the same container every chunk comes over byte for byte, without a warning;
// the cue points libsndfile writes keep the ids the marker labels refer to.
TEST_P(ChunksCarried, ByteForByte) {
    const ChunkCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / c.file;
    writeWithEverything(input, c.format, 2, burstsUnderNoise(kRate / 2, 2, kRate));
    std::vector<std::string> added;
    for (const auto& [id, body] : c.chunks) added.push_back(chunkBytes(id, body, c.bigEndian));
    appendChunks(input, added, c.bigEndian);
    const std::string before = readText(input);
    const bool inPlace = *c.result == '\0';
    const std::string output = inPlace ? input : dir / c.result;
    std::vector<std::string> args = {"denoise", input, "--plugin", HUSHMARK_FAKE_PLUGIN};
    if (inPlace) args.push_back("--in-place");
    else args.insert(args.end(), {"-o", output});
    const RunResult run = hushmark(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    const std::string result = readText(output);
    for (std::size_t k = 0; k < added.size(); ++k) {
        EXPECT_NE(result.find(added[k]), std::string::npos) << c.chunks[k].first;
    }
    // The container's size covers the whole file, and libsndfile reads it as before.
    EXPECT_EQ(containerSize(result, c.bigEndian) + 8, result.size());
    EXPECT_EQ(readSound(output).samples.size(), readSound(dir / c.file).samples.size());
    // The ids of the cue points, which the labels refer to (libsndfile writes none into RF64).
    if (!c.bigEndian && before.find("cue ") != std::string::npos) {
        const auto at = result.find("cue ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(result.substr(at + 12, 4), std::string("\1\0\0\0", 4));  // the first point's id
        EXPECT_EQ(result.substr(at + 36, 4), std::string("\2\0\0\0", 4));  // the second's
    }
}

INSTANTIATE_TEST_SUITE_P(All, ChunksCarried, ::testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk whose size runs past the file is not carried, nor read: the warning says from which
// byte; the chunks before it are carried.
TEST(ChunksCarried, AChunkPastTheEndIsNamedNotCarried) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeWithEverything(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, burstsUnderNoise(kRate / 2, 2, kRate));
    const std::size_t at = readText(input).size() + 18;  // after the iXML chunk
    appendChunks(input, {chunkBytes("iXML", "<BWFXML/>", false), std::string("zzzz\xff\xff\xff\x0f" "abc", 11)}, false);
    const RunResult run = hushmark({"denoise", input, "-o", dir / "clean.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the chunks from byte " + std::to_string(at) + " on (the zzzz chunk there runs past"), std::string::npos)
        << run.err;
    const std::string result = readText(dir / "clean.wav");
    EXPECT_NE(result.find(chunkBytes("iXML", "<BWFXML/>", false)), std::string::npos);
    EXPECT_EQ(result.find("zzzz"), std::string::npos);
}

// W64 chunks are not carried, even into W64: they are named. Not where the result is the input
// itself, though: where nothing changed it is a copy of the input's bytes, or in place the file
// left as it was, and a dry run tells what the run would do.
TEST(ChunksCarried, ThoseOfAW64FileAreNamed) {
    struct Case {
        const char* name;
        const char* mode;  // the stand-in plug-in's; "unity" changes nothing
        std::vector<std::string> options;
        bool named;
    };
    const Case cases[] = {{"Cleaned", "", {"-o", "@clean.w64"}, true},
                          {"CopiedAsNothingChanged", "unity", {"-o", "@clean.w64"}, false},
                          {"LeftAsItWasInPlace", "unity", {"--in-place"}, false},
                          {"DryRunOfNothingChanged", "unity", {"-n"}, false}};
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / "take.w64";
        writeSound(input, SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
        std::string bytes = readText(input);
        const std::string tail("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
        bytes += "iXML" + tail + std::string("\x20\0\0\0\0\0\0\0", 8) + "<BWFXML/>" + std::string(7, '\0');
        for (int k = 0; k < 8; ++k) bytes[static_cast<std::size_t>(16 + k)] = static_cast<char>(bytes.size() >> (8 * k));
        std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
        std::vector<std::string> args = {"denoise", input, "--plugin", HUSHMARK_FAKE_PLUGIN};
        for (const std::string& o : c.options) args.push_back(o.front() == '@' ? dir / o.substr(1) : o);
        std::map<std::string, std::string> environment;
        if (*c.mode != '\0') environment["HUSHMARK_FAKE_MODE"] = c.mode;
        const RunResult run = hushmark(args, environment);
        ASSERT_TRUE(run.status == 0 || run.status == 3) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("the iXML chunk of the input cannot be written into the W64 result") != std::string::npos,
                  c.named)
            << c.name << ": " << run.err;
        if (c.named) continue;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.name << ": " << run.err;
        if (c.options.front() != "-n") {
            const std::string result = c.options.front() == "--in-place" ? input : dir / "clean.w64";
            EXPECT_EQ(readText(result), bytes) << c.name;
        }
    }
}

// Into another container the chunks it leaves out are named, in the JSON line too.
TEST(ChunksCarried, ThoseAnotherContainerLeavesOutAreNamed) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeWithEverything(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, burstsUnderNoise(kRate / 2, 2, kRate));
    appendChunks(input,
                 {chunkBytes("iXML", "<BWFXML/>", false), chunkBytes("LIST", kLabels, false),
                  chunkBytes("LIST", "INFO" + chunkBytes("IENG", "Eng", false), false)},
                 false);
    const RunResult run = hushmark({"denoise", input, "-o", dir / "take.flac", "--json", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto line = nlohmann::json::parse(run.out);
    const std::string warnings = line.at("warnings").dump();
    for (const char* item : {"the iXML chunk", "the marker labels and notes (LIST adtl)", "the INFO tag IENG"}) {
        EXPECT_NE(run.err.find(item), std::string::npos) << item << " in:\n" << run.err;
        EXPECT_NE(warnings.find(item), std::string::npos) << item << " in:\n" << warnings;
    }
}

// A FLAC block: its type (the last flagged), 24-bit size and body.
std::string flacBlock(int type, const std::string& body) {
    return std::string(1, static_cast<char>(type)) + static_cast<char>(body.size() >> 16) +
           static_cast<char>(body.size() >> 8) + static_cast<char>(body.size()) + body;
}

std::string littleWord(std::size_t v) {
    std::string b;
    for (int k = 0; k < 4; ++k) b += static_cast<char>(v >> (8 * k));
    return b;
}

std::string vorbisComments(const std::vector<std::string>& entries) {
    std::string b = littleWord(1) + "v" + littleWord(entries.size());
    for (const std::string& e : entries) b += littleWord(e.size()) + e;
    return b;
}

const std::string kPicture = std::string("\0\0\0\3\0\0\0\x09image/png\0\0\0\0", 21) + std::string(16, '\0') +
                             std::string("\0\0\0\4\x89PNG", 8);
const std::string kApplication = "hshm" + std::string("application data");

// A FLAC file of libsndfile's with the blocks libsndfile does not write put after its
// STREAMINFO: comments it does not know (a second ARTIST, ISRC) and REPLAYGAIN, a picture and an
// application's block.
void writeTaggedFlac(const std::string& path) {
    writeSound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
    const std::string bytes = readText(path);
    std::size_t at = 4;
    while (at + 4 <= bytes.size() && (bytes[at] & 0x80) == 0) {
        at += 4 + (static_cast<unsigned char>(bytes[at + 1]) << 16 | static_cast<unsigned char>(bytes[at + 2]) << 8 |
                   static_cast<unsigned char>(bytes[at + 3]));
    }
    at += 4 + (static_cast<unsigned char>(bytes[at + 1]) << 16 | static_cast<unsigned char>(bytes[at + 2]) << 8 |
               static_cast<unsigned char>(bytes[at + 3]));
    const std::string streamInfo = bytes.substr(4, 38);
    std::string file = "fLaC" + std::string(1, static_cast<char>(streamInfo[0] & 0x7F)) + streamInfo.substr(1) +
                       flacBlock(4, vorbisComments({"TITLE=Take 4", "ARTIST=QA", "ARTIST=Second", "ISRC=USABC2400001",
                                                    "REPLAYGAIN_TRACK_GAIN=-3.2 dB"})) +
                       flacBlock(6, kPicture) + flacBlock(2 | 0x80, kApplication) + bytes.substr(at);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
}

// FLAC to FLAC keeps the blocks and comments byte for byte, and only REPLAYGAIN is named, as wrong
// after the cleaning; the frames, moved behind the new blocks, decode to the halved samples.
TEST(FlacBlocksCarried, IntoAFlacResult) {
    ScratchFolder dir;
    const std::string input = dir / "take.flac";
    writeTaggedFlac(input);
    const RunResult run = hushmark({"denoise", input, "-o", dir / "clean.flac", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("REPLAYGAIN_TRACK_GAIN of the input is left out: the cleaning makes it wrong"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("cannot be written"), std::string::npos) << run.err;
    const std::string result = readText(dir / "clean.flac");
    for (const std::string& kept : {flacBlock(6, kPicture), kApplication, std::string("ARTIST=Second"), std::string("ISRC=USABC2400001")}) {
        EXPECT_NE(result.find(kept), std::string::npos) << kept;
    }
    EXPECT_EQ(result.find("REPLAYGAIN"), std::string::npos);
    const Sound a = readSound(input);
    const Sound b = readSound(dir / "clean.flac");
    ASSERT_EQ(a.samples.size(), b.samples.size());
    for (std::size_t k = 0; k < a.samples.size(); ++k) ASSERT_NEAR(b.samples[k], 0.5 * a.samples[k], kHalfStep24) << "sample " << k;
}

// Into another container, or from an MP3, what is left out is named.
TEST(FlacBlocksCarried, WhatAnotherResultLeavesOutIsNamed) {
    ScratchFolder dir;
    const std::string flac = dir / "take.flac";
    writeTaggedFlac(flac);
    const RunResult toWav = hushmark({"denoise", flac, "-o", dir / "clean.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(toWav.status, 0) << toWav.err;
    for (const char* item : {"the PICTURE block (cover art)", "the APPLICATION block", "the comments ARTIST and ISRC"}) {
        EXPECT_NE(toWav.err.find(item), std::string::npos) << item << " in:\n" << toWav.err;
    }
    const std::string mp3 = dir / "take.mp3";
    writeSound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
    const auto frame = [](const std::string& id, const std::string& body) {
        return id + std::string("\0\0\0", 3) + static_cast<char>(body.size()) + std::string(2, '\0') + body;
    };
    const std::string frames = frame("TIT2", std::string("\0Take", 5)) + frame("TCOM", std::string("\0Someone", 8)) +
                               frame("TXXX", std::string("\0CUSTOM\0xyz", 11));
    const std::string tag = std::string("ID3\3\0\0\0\0\0", 9) + static_cast<char>(frames.size()) + frames;
    const std::string audio = readText(mp3);
    std::ofstream(mp3, std::ios::binary | std::ios::trunc) << tag + audio;
    const RunResult fromMp3 = hushmark({"denoise", mp3, "-o", dir / "clean.mp3", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(fromMp3.status, 0) << fromMp3.err;
    EXPECT_NE(fromMp3.err.find("the ID3 frames TCOM and TXXX"), std::string::npos) << fromMp3.err;
}

// A comment of a few kilobytes: libsndfile writes it into a WAV file's INFO list but reads none
// that long, so it is kept although it does not read back; not named as left out.
TEST(FormatsKeptWhole, ALongCommentIntoAWavResultIsKeptWithoutAWarning) {
    ScratchFolder dir;
    const std::string input = dir / "take.flac";
    const std::string comment(3000, 'c');
    writeSound(input, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate), {{SF_STR_COMMENT, comment}});
    const RunResult run = hushmark({"denoise", input, "-o", dir / "clean.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_NE(readText(dir / "clean.wav").find("ICMT"), std::string::npos);
    EXPECT_NE(readText(dir / "clean.wav").find(comment), std::string::npos);
}

// The BWF chunk of a cleaned result: the coding history gains a line naming the program, and
// the loudness fields, which the cleaning made wrong, read as unknown (0x7FFF); the rest is kept.
TEST(FormatsKeptWhole, BroadcastChunkOfACleanedResult) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    const std::vector<float> samples = burstsUnderNoise(kRate / 2, 2, kRate);
    {
        SF_INFO info{};
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        info.channels = 2;
        info.samplerate = kRate;
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        SF_BROADCAST_INFO_VAR(256) bext{};
        std::strcpy(bext.originator_reference, "REF-0042");
        bext.version = 2;
        bext.loudness_value = -2300;
        bext.loudness_range = 500;
        bext.max_true_peak_level = -100;
        bext.max_momentary_loudness = -1500;
        bext.max_shortterm_loudness = -1800;
        std::strcpy(bext.coding_history, "A=PCM,F=48000,W=16,M=stereo,T=recorder\r\n");
        bext.coding_history_size = static_cast<std::uint32_t>(std::strlen(bext.coding_history));
        ASSERT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof bext), SF_TRUE);
        ASSERT_EQ(sf_writef_float(file, samples.data(), kRate / 2), kRate / 2);
        sf_close(file);
    }
    typedef SF_BROADCAST_INFO_VAR(1024) Broadcast;
    const auto historyOf = [](const std::string& path, Broadcast& bext) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr || sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) != SF_TRUE) return std::string("?");
        sf_close(file);
        return std::string(bext.coding_history, strnlen(bext.coding_history, sizeof bext.coding_history));
    };
    Broadcast bext{};
    const std::string before = historyOf(input, bext);  // the recorder's line and the one libsndfile wrote
    const RunResult run = hushmark({"denoise", input, "-o", dir / "clean.wav", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string history = historyOf(dir / "clean.wav", bext);
    EXPECT_STREQ(bext.originator_reference, "REF-0042");
    for (const std::int16_t field : {bext.loudness_value, bext.loudness_range, bext.max_true_peak_level,
                                     bext.max_momentary_loudness, bext.max_shortterm_loudness}) {
        EXPECT_EQ(field, 0x7FFF);
    }
    EXPECT_EQ(history.find(before + "A=PCM,F=48000,W=16,M=stereo,T=Hushmark-" HUSHMARK_VERSION " noise reduction\r\n"), 0u)
        << history;
}

// An SD2 file is read by its name (libsndfile finds its header in the "._" resource file beside
// it); its result goes into another type, since SD2 is not written.
TEST(FormatsKeptWhole, Sd2IsReadByName) {
    ScratchFolder dir;
    const std::string input = dir / "take.sd2";
    writeSound(input, SF_FORMAT_SD2 | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate / 4, 2, kRate));
    ASSERT_TRUE(std::filesystem::exists(dir / "._take.sd2")) << "libsndfile no longer writes SD2 this way";
    const RunResult run = hushmark({"denoise", input, "-o", dir / "take.aiff", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(dir / "take.aiff");
    EXPECT_EQ(out.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_NEAR(out.samples[k], 0.5 * in.samples[k], kHalfStep16) << k;

    std::filesystem::create_directory(dir / "out");
    const RunResult same = hushmark({"denoise", input, "--output-dir", dir / "out", "--plugin", HUSHMARK_FAKE_PLUGIN});
    EXPECT_EQ(same.status, 1);
    EXPECT_NE(same.err.find("SD2 files can be read but not written"), std::string::npos) << same.err;
}

double averageBitrate(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0.0;
    const Sound sound = readSound(path);
    return static_cast<double>(status.st_size) * 8.0 / (static_cast<double>(sound.frames()) / sound.info.samplerate);
}

struct LossyCase {
    const char* name;
    int format;
    const char* extension;
    double level;                         // the input encoder's level
    std::vector<std::string> options;
    double expectedBitrate;               // 0: the input's
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class LossyBitrate : public ::testing::TestWithParam<LossyCase> {};

// The result's average bitrate is within 10 % of the input's (or of what --quality asks). The
// stand-in plug-in passes the audio through unchanged here: Vorbis and Opus spend bits by the
// content, and the test is of the encoder's setting, not of how a quieter result encodes.
TEST_P(LossyBitrate, IsKept) {
    const LossyCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / (std::string("in.") + c.extension);
    const std::string output = dir / (std::string("out.") + c.extension);
    writeWithEverything(input, c.format, 2, burstsUnderNoise(8 * kRate, 2, kRate, 5), c.level);
    std::vector<std::string> args = {"denoise", input, "-o", output, "--plugin", HUSHMARK_FAKE_PLUGIN};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = hushmark(args, {{"HUSHMARK_FAKE_MODE", "unity"}});
    ASSERT_EQ(run.status, 3) << run.err;  // written, every channel as it was
    const double in = averageBitrate(input);
    const double out = averageBitrate(output);
    const double expected = c.expectedBitrate > 0.0 ? c.expectedBitrate : in;
    EXPECT_NEAR(out, expected, 0.1 * expected) << "input " << in << " b/s, output " << out << " b/s";
    EXPECT_EQ(readSound(output).info.format, c.format);
}

INSTANTIATE_TEST_SUITE_P(
    All, LossyBitrate,
    ::testing::Values(LossyCase{"Mp3At128k", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3", 192.0 / 288.0, {}, 0.0},
                      LossyCase{"Mp3At256k", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3", 64.0 / 288.0, {}, 0.0},
                      LossyCase{"Mp3AskedFor64k", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3", 192.0 / 288.0, {"--quality", "64k"}, 64000.0},
                      LossyCase{"VorbisLow", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg", 0.8, {}, 0.0},
                      LossyCase{"VorbisHigh", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg", 0.3, {}, 0.0},
                      LossyCase{"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "opus", 0.7, {}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct QualityCase {
    const char* name;
    std::vector<std::string> inputs;   // names in the scratch folder: .wav inputs are 16-bit WAV, .mp3 MP3
    std::vector<std::string> options;  // after the inputs; "@" starts a name in the scratch folder
    const char* warning;               // what the one warning says of the result; nullptr: no warning
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

// `text` with every "@" standing for the folder `dir` and a slash.
std::string inFolder(const std::string& text, const ScratchFolder& dir) {
    std::string out;
    for (const char c : text) out += c == '@' ? dir.path().string() + "/" : std::string(1, c);
    return out;
}

class QualityWithoutEffect : public ::testing::TestWithParam<QualityCase> {};

// At a low bitrate libsndfile's MP3 encoder has no room in the first frame for the header that marks
// its delay and padding, and every decoder then gives the result those samples more (1536 here,
// the audio 1105 samples late): the warning says so; at 64k the header is there and it is silent.
TEST(Mp3Result, WithoutItsLengthHeaderIsNamed) {
    for (const char* bitrate : {"32k", "64k"}) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.mp3";
        writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(3 * kRate, 1, kRate));
        const RunResult run = hushmark({"denoise", input, "-o", output, "--quality", bitrate, "--plugin", HUSHMARK_FAKE_PLUGIN});
        ASSERT_EQ(run.status, 0) << bitrate << ": " << run.err;
        const bool longer = readSound(output).frames() > static_cast<sf_count_t>(3 * kRate);
        EXPECT_EQ(longer, std::string(bitrate) == "32k") << bitrate << ": no fixture";
        EXPECT_EQ(run.err.find("no room for the header that marks its delay and padding") != std::string::npos, longer)
            << bitrate << ": " << run.err;
    }
}

// --quality sets only the lossy encoders. A run in which it meets a result it has no effect on
// says so once, naming that result, and runs as it would without the option.
TEST_P(QualityWithoutEffect, IsNamedOnceInAWarning) {
    const QualityCase& c = GetParam();
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> args = {"denoise"};
    for (const std::string& name : c.inputs) {
        const bool mp3 = std::filesystem::path(name).extension() == ".mp3";
        writeSound(dir / name, mp3 ? SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III : SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate,
                   burstsUnderNoise(kRate / 2, 1, kRate));
        args.push_back(dir / name);
    }
    for (const std::string& arg : c.options) args.push_back(inFolder(arg, dir));
    args.insert(args.end(), {"--plugin", HUSHMARK_FAKE_PLUGIN});
    const RunResult run = hushmark(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string said = "hushmark: warning: --quality applies only to lossy results (MP3, Ogg Vorbis, Opus)";
    std::size_t times = 0;
    for (std::size_t at = run.err.find(said); at != std::string::npos; at = run.err.find(said, at + 1)) ++times;
    EXPECT_EQ(times, c.warning != nullptr ? 1u : 0u) << run.err;
    if (c.warning != nullptr) {
        EXPECT_NE(run.err.find(said + "; it is ignored for " + inFolder(c.warning, dir)), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, QualityWithoutEffect,
    ::testing::Values(
        QualityCase{"Wav", {"in.wav"}, {"-o", "@out.wav", "--quality", "5"}, "the WAV 16-bit result of '@in.wav'\n"},
        QualityCase{"Flac", {"in.wav"}, {"-o", "@out.flac", "--quality", "128k"}, "the FLAC 16-bit result of '@in.wav'\n"},
        QualityCase{"AiffDryRun", {"in.wav"}, {"-n", "--type", "aiff", "--quality", "5"}, "the AIFF 16-bit result of '@in.wav'\n"},
        // Once for the run, however many results it has no effect on.
        QualityCase{"Folder", {"a.wav", "b.wav", "c.wav"}, {"--output-dir", "@out", "--quality", "5"},
                    "the WAV 16-bit result of '@a.wav' and any other result that is not lossy\n"},
        QualityCase{"FolderOfMp3AndWav", {"a.mp3", "b.wav"}, {"--output-dir", "@out", "--quality", "5"},
                    "the WAV 16-bit result of '@b.wav' and any other result that is not lossy\n"},
        QualityCase{"Mp3", {"in.wav"}, {"-o", "@out.mp3", "--quality", "5"}, nullptr},
        QualityCase{"Ogg", {"in.wav"}, {"-o", "@out.ogg", "--quality", "96k"}, nullptr},
        // The residual is encoded at the quality asked for.
        QualityCase{"Mp3Residual", {"in.wav"}, {"-o", "@out.wav", "--residual", "@removed.mp3", "--quality", "5"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON line of a run given --json (the only line it writes).
nlohmann::json jsonOf(const RunResult& run) { return nlohmann::json::parse(run.out); }

// A copy of a FLAC file whose STREAMINFO counts 0 samples, as an encoder writing to a pipe leaves
// it (ffmpeg -f flac - > x.flac): the 36-bit total, after the "fLaC" mark, the block header, 10
// bytes of block and frame sizes and 28 bits of rate, channels and sample size, set to 0.
void copyHidingLength(const std::string& flac, const std::string& copy) {
    std::string bytes = readText(flac);
    constexpr std::size_t kTotal = 4 + 4 + 10 + 3;  // the byte whose low 4 bits start the total
    bytes[kTotal] = static_cast<char>(bytes[kTotal] & 0xF0);
    std::fill(bytes.begin() + kTotal + 1, bytes.begin() + kTotal + 5, '\0');
    std::ofstream(copy, std::ios::binary) << bytes;
}

struct UnknownLengthCase {
    const char* name;
    std::vector<std::string> args;  // after "denoise"; IN and OUT stand for the files
    bool fromStandardInput;         // the input named "-" and given on standard input
};

void PrintTo(const UnknownLengthCase& c, std::ostream* os) { *os << c.name; }

class UnknownLength : public ::testing::TestWithParam<UnknownLengthCase> {};

// libsndfile reports the length of such a file as unknown (a frame count of SF_COUNT_MAX); it is
// cleaned to its real end all the same, from a file or from standard input, and a dry run counts
// its frames too.
TEST_P(UnknownLength, FlacIsCleanedToItsEnd) {
    const UnknownLengthCase& c = GetParam();
    ScratchFolder dir;
    const std::string known = dir / "known.flac";
    const std::string input = dir / "stream.flac";
    const std::string output = dir / "out.flac";
    writeSound(known, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(kRate, 1, kRate));
    copyHidingLength(known, input);
    const Sound in = readSound(known);
    SF_INFO info{};
    SNDFILE* file = sf_open(input.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    ASSERT_EQ(info.frames, SF_COUNT_MAX) << "the fixture no longer hides its length from libsndfile";

    std::string command = quote(HUSHMARK_PROGRAM) + " denoise --json --plugin " + quote(HUSHMARK_FAKE_PLUGIN);
    for (const std::string& arg : c.args) command += " " + quote(arg == "IN" ? input : arg == "OUT" ? output : arg);
    if (c.fromStandardInput) command += " < " + quote(input);
    const RunResult run = runProgram("/bin/sh", {"-c", command});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json line = jsonOf(run);
    EXPECT_EQ(line.at("status"), "cleaned");
    EXPECT_EQ(line.at("frames"), in.info.frames);
    const bool written = std::find(c.args.begin(), c.args.end(), "OUT") != c.args.end();
    ASSERT_EQ(std::filesystem::exists(output), written);
    if (!written) return;
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (std::size_t k = 0; k < in.samples.size(); ++k) {
        ASSERT_NEAR(out.samples[k], 0.5 * in.samples[k], kHalfStep16) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(All, UnknownLength,
                         ::testing::Values(UnknownLengthCase{"ToAFile", {"IN", "-o", "OUT"}, false},
                                           UnknownLengthCase{"FromStandardInput", {"-", "-o", "OUT"}, true},
                                           UnknownLengthCase{"DryRun", {"IN", "-n"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of an MPEG-1 Layer III file without its first frame, the Info (constant bitrate) or Xing
// (variable) frame that counts the file's frames (as ffmpeg -write_xing 0 leaves it), cut to
// `bytes` if given.
// That frame is 144 * bitrate / rate bytes, plus one if its padding bit is set.
void copyWithoutFrameCount(const std::string& mp3, const std::string& copy, std::size_t bytes = std::string::npos) {
    const std::string data = readText(mp3);
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data.at(k)); };
    ASSERT_TRUE(byte(0) == 0xFF && (byte(1) & 0xFE) == 0xFA) << "not an MPEG-1 Layer III frame first";
    const auto counts = [&](std::size_t at) { return data.compare(at, 4, "Info") == 0 || data.compare(at, 4, "Xing") == 0; };
    ASSERT_TRUE(counts(36) || counts(21)) << "no Info or Xing frame first";
    static const int kKbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kRates[] = {44100, 48000, 32000};
    const std::size_t frame = 144 * 1000 * static_cast<std::size_t>(kKbps[byte(2) >> 4]) /
                                  static_cast<std::size_t>(kRates[(byte(2) >> 2) & 3]) + ((byte(2) >> 1) & 1);
    std::ofstream(copy, std::ios::binary) << data.substr(frame, bytes);
}

// A mono MP3 of `samples` at kRate, at a constant or variable bitrate (SF_BITRATE_MODE_*).
void writeMp3(const std::string& path, const std::vector<float>& samples, int bitrateMode) {
    SF_INFO info{};
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    info.channels = 1;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_command(file, SFC_SET_BITRATE_MODE, &bitrateMode, sizeof bitrateMode);
    ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// The frames libsndfile decodes of a file, read to its end.
sf_count_t decodedFrames(const std::string& path, std::vector<float>& samples) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t frames = 0;
    for (sf_count_t got; (got = sf_readf_float(file, chunk.data(), 4096)) > 0; frames += got) {
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
    }
    sf_close(file);
    return frames;
}

// A variable-bitrate MP3 without the frame that counts its frames: libsndfile estimates its length
// from the first frame's bitrate and reads no further. With a loud first tenth of a second (a high
// bitrate) and silence after it (the lowest), that is a small part of the file: the run must not
// clean that part and drop the rest without a word, but refuse the file, saying how much is there.
TEST(Mp3Length, AVariableBitrateFileWithoutAFrameCountIsRefusedNotCutShort) {
    ScratchFolder dir;
    const std::string encoded = dir / "encoded.mp3";
    const std::string input = dir / "in.mp3";
    std::vector<float> samples(static_cast<std::size_t>(5 * kRate), 0.0f);
    std::uint32_t state = 7;
    for (std::size_t k = 0; k < static_cast<std::size_t>(kRate / 10); ++k) {
        state = state * 1664525u + 1013904223u;
        samples[k] = 0.5f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    writeMp3(encoded, samples, SF_BITRATE_MODE_VARIABLE);
    copyWithoutFrameCount(encoded, input);
    if (HasFatalFailure()) return;
    std::vector<float> decoded;
    ASSERT_LT(decodedFrames(input, decoded), 4 * kRate) << "libsndfile reads this file to its end: no fixture";

    const std::string output = dir / "out.wav";
    const RunResult run = hushmark({"denoise", input, "-o", output, "--plugin", HUSHMARK_FAKE_PLUGIN});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("libsndfile reads only"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("of its 5.0 s"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// An MP3 whose first frame does not count the file's frames: libsndfile estimates its length from
// the file's size, a few frames off, and the decoding ran out before the estimate. Such a file is
// decoded once to count its frames and cleaned to where its decoding ends, whole or cut; a cut
// file whose Info frame counts more frames than are there is still refused.
TEST(Mp3Length, WithoutAFrameCountTheFileIsCleanedToWhereItsDecodingEnds) {
    struct Case {
        const char* name;
        bool counted;       // the Info frame kept
        std::size_t bytes;  // the copy cut to this many bytes (npos: whole)
        bool cleaned;
    };
    const Case cases[] = {{"Whole", false, std::string::npos, true},
                          {"Cut", false, 20000, true},
                          {"CutWithItsCount", true, 20000, false}};
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string encoded = dir / "encoded.mp3";
        const std::string input = dir / "in.mp3";
        writeMp3(encoded, burstsUnderNoise(3 * kRate, 1, kRate), SF_BITRATE_MODE_CONSTANT);
        if (HasFatalFailure()) return;
        if (c.counted) std::ofstream(input, std::ios::binary) << readText(encoded).substr(0, c.bytes);
        else copyWithoutFrameCount(encoded, input, c.bytes);
        std::vector<float> in;
        const sf_count_t frames = decodedFrames(input, in);

        const std::string output = dir / "out.wav";
        const RunResult run = hushmark({"denoise", input, "-o", output, "--float", "--json", "--plugin", HUSHMARK_FAKE_PLUGIN});
        if (!c.cleaned) {
            EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find("the file ends early"), std::string::npos) << c.name << ": " << run.err;
            EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
            continue;
        }
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(jsonOf(run).at("frames"), frames) << c.name;
        std::vector<float> out;
        ASSERT_EQ(decodedFrames(output, out), frames) << c.name;
        std::size_t differing = 0;
        for (std::size_t k = 0; k < in.size(); ++k) differing += out[k] != 0.5f * in[k];
        EXPECT_EQ(differing, 0u) << c.name;
    }
}

struct SeekingWriterCase {
    const char* name;
    int format;
    const char* extension;
};

void PrintTo(const SeekingWriterCase& c, std::ostream* os) { *os << c.name; }

class DryRun : public ::testing::TestWithParam<SeekingWriterCase> {};

// The little-endian number of `bytes` bytes at `at` in `data`, and its replacement.
std::uint32_t littleAt(const std::string& data, std::size_t at, std::size_t bytes = 4) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < bytes; ++k) value |= std::uint32_t{static_cast<unsigned char>(data[at + k])} << (8 * k);
    return value;
}
void putLittle(std::string& data, std::size_t at, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) data[at + k] = static_cast<char>(value >> (8 * k));
}

// The fact chunk's count of a WAV file's samples, which `count` replaces when given.
std::uint32_t factCount(const std::string& path, std::optional<std::uint32_t> count = std::nullopt) {
    std::string data = readText(path);
    const std::size_t at = data.find("fact");
    if (at == std::string::npos || at + 12 > data.size()) throw std::runtime_error("no fact chunk in " + path);
    const std::uint32_t value = littleAt(data, at + 8);
    if (count) {
        putLittle(data, at + 8, *count);
        std::ofstream(path, std::ios::binary) << data;
    }
    return value;
}

// The pad byte after a data chunk of an odd size counted in the chunk's size, as sox and FFmpeg
// write a GSM 6.10 WAV of an odd number of 65-byte blocks.
void countPadByte(const std::string& path) {
    std::string data = readText(path);
    const std::size_t at = data.find("data");
    if (at == std::string::npos || at + 8 > data.size()) throw std::runtime_error("no data chunk in " + path);
    const std::uint32_t size = littleAt(data, at + 4);
    if (size % 2 == 0 || at + 8 + size + 1 > data.size()) throw std::runtime_error("no pad byte in " + path);
    putLittle(data, at + 4, size + 1);
    std::ofstream(path, std::ios::binary) << data;
}

// A mono IMA ADPCM WAV whose last block is cut to 200 bytes, as an encoder that ends with a short
// block writes it: that block holds 1 + 2 (200 - 4) = 393 samples, which libsndfile pads to a
// whole block. Gives the samples the blocks hold.
std::uint32_t shortenLastBlock(const std::string& path) {
    std::string data = readText(path);
    const std::size_t fmt = data.find("fmt ");
    const std::size_t at = data.find("data");
    if (fmt == std::string::npos || at == std::string::npos) throw std::runtime_error("no fmt or data chunk in " + path);
    const std::uint32_t align = littleAt(data, fmt + 8 + 12, 2);
    const std::uint32_t perBlock = littleAt(data, fmt + 8 + 18, 2);
    const std::uint32_t whole = littleAt(data, at + 4) / align - 1;
    const std::uint32_t cut = whole * align + 200;
    data.resize(at + 8 + cut);
    putLittle(data, at + 4, cut);
    putLittle(data, 4, static_cast<std::uint32_t>(data.size() - 8));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return whole * perBlock + 1 + 2 * (200 - 4);
}

// A WAV file in a format coded in blocks (IMA and MS ADPCM, GSM 6.10) holds whole blocks, the last
// one padded, and its fact chunk counts the samples it holds: the run cleans that many, not the
// padding, and the result's fact chunk counts them again where libsndfile's writer keeps the count
// (its IMA ADPCM writer counts whole blocks). The length is within a block of every format, and
// libsndfile's IMA writer, which counts whole blocks, is given the count the others write. Where
// the data chunk's size counts its pad byte, libsndfile decodes a block more, of that byte and
// what follows: a burst of noise at the end, which is not cleaned either.
TEST(BlockCodedWav, IsCleanedToTheLengthItsFactChunkCounts) {
    struct Case {
        const char* name;
        int coding;
        bool resultCounted;
        std::uint32_t frames;
        bool padCounted;
        bool shortLastBlock = false;  // the fact count ends within it
    };
    // 10001 samples: not a whole number of blocks of 505, 500 or 320 samples; 9601: 31 GSM blocks,
    // the last one padded, 2015 bytes.
    const Case cases[] = {{"ImaAdpcm", SF_FORMAT_IMA_ADPCM, false, 10001, false},
                          {"MsAdpcm", SF_FORMAT_MS_ADPCM, true, 10001, false},
                          {"Gsm610", SF_FORMAT_GSM610, true, 10001, false},
                          {"Gsm610PadByteInTheSize", SF_FORMAT_GSM610, true, 9601, true},
                          {"ImaAdpcmShortLastBlock", SF_FORMAT_IMA_ADPCM, false, 10001, false, true}};
    constexpr int kPhoneRate = 8000;
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.wav";
        writeSound(input, SF_FORMAT_WAV | c.coding, 1, kPhoneRate, burstsUnderNoise(c.frames, 1, kPhoneRate));
        std::uint32_t frames = c.frames;
        if (c.shortLastBlock) frames = shortenLastBlock(input) - 50;
        factCount(input, frames);
        if (c.padCounted) countPadByte(input);
        ASSERT_GT(readSound(input).frames(), frames) << c.name << ": libsndfile reads no padding: no fixture";

        const RunResult run = hushmark({"denoise", input, "-o", output, "--json", "--plugin", HUSHMARK_FAKE_PLUGIN});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(jsonOf(run).at("frames"), frames) << c.name;
        if (c.resultCounted) {
            EXPECT_EQ(factCount(output), frames) << c.name;
        }
    }
}

// The writers of these formats go back in the file to finish it and refuse to start where they
// cannot seek. A dry run, which writes nothing, runs on them as -o does and reports the same.
TEST_P(DryRun, ReportsWhatTheRunWouldWrite) {
    const SeekingWriterCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / (std::string("in.") + c.extension);
    const std::string output = dir / (std::string("out.") + c.extension);
    writeSound(input, c.format, 1, kRate, burstsUnderNoise(kRate / 2, 1, kRate));
    ASSERT_EQ(readSound(input).info.format & ~SF_FORMAT_ENDMASK, c.format);
    const std::vector<std::string> common = {"--json", "--plugin", HUSHMARK_FAKE_PLUGIN};
    std::vector<std::string> cleaning = {"denoise", input, "-o", output};
    cleaning.insert(cleaning.end(), common.begin(), common.end());
    std::vector<std::string> dryRun = {"denoise", input, "-n"};
    dryRun.insert(dryRun.end(), common.begin(), common.end());

    const RunResult cleaned = hushmark(cleaning);
    ASSERT_EQ(cleaned.status, 0) << cleaned.err;
    const RunResult dry = hushmark(dryRun);
    ASSERT_EQ(dry.status, 0) << dry.err;
    const nlohmann::json real = jsonOf(cleaned);
    const nlohmann::json reported = jsonOf(dry);
    EXPECT_EQ(reported.at("dry_run"), true);
    for (const char* field : {"status", "frames", "format", "clipped_samples", "channel_figures"}) {
        EXPECT_EQ(reported.at(field), real.at(field)) << field;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // in and out
}

INSTANTIATE_TEST_SUITE_P(
    All, DryRun,
    ::testing::Values(SeekingWriterCase{"Paf24", SF_FORMAT_PAF | SF_FORMAT_PCM_24, "paf"},
                      SeekingWriterCase{"XiDpcm16", SF_FORMAT_XI | SF_FORMAT_DPCM_16, "xi"},
                      SeekingWriterCase{"XiDpcm8", SF_FORMAT_XI | SF_FORMAT_DPCM_8, "xi"},
                      SeekingWriterCase{"AiffGsm610", SF_FORMAT_AIFF | SF_FORMAT_GSM610, "aiff"},
                      SeekingWriterCase{"W64Gsm610", SF_FORMAT_W64 | SF_FORMAT_GSM610, "w64"}),
    [](const auto& info) { return std::string(info.param.name); });

void putBig(std::string& bytes, std::uint32_t value, int size) {
    for (int k = size - 1; k >= 0; --k) bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
}

// A big-endian extensible WAV (RIFX with WAVE_FORMAT_EXTENSIBLE) of 32-bit mono samples, which
// libsndfile reads but does not write: its header made here, every field big-endian.
void writeRifxExtensible(const std::string& path, const std::vector<float>& samples) {
    const auto bytes = static_cast<std::uint32_t>(4 * samples.size());
    std::string file = "RIFX";
    putBig(file, 4 + 8 + 40 + 8 + bytes, 4);
    file += "WAVEfmt ";
    putBig(file, 40, 4);
    putBig(file, 0xFFFE, 2);              // WAVE_FORMAT_EXTENSIBLE
    putBig(file, 1, 2);                   // channels
    putBig(file, kRate, 4);
    putBig(file, 4 * kRate, 4);           // bytes per second
    putBig(file, 4, 2);                   // bytes per frame
    putBig(file, 32, 2);                  // bits per sample
    putBig(file, 22, 2);                  // size of the extension
    putBig(file, 32, 2);                  // valid bits
    putBig(file, 4, 4);                   // channel mask: centre
    putBig(file, 1, 4);                   // the PCM subformat GUID, 00000001-0000-0010-8000-00aa00389b71
    putBig(file, 0, 2);
    putBig(file, 0x10, 2);
    file += std::string("\x80\x00\x00\xaa\x00\x38\x9b\x71", 8);
    file += "data";
    putBig(file, bytes, 4);
    for (const float x : samples) {
        const double scaled = std::clamp(std::round(static_cast<double>(x) * 2147483648.0), -2147483648.0, 2147483647.0);
        putBig(file, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)), 4);
    }
    std::ofstream(path, std::ios::binary) << file;
}

struct ByteOrderCase {
    const char* name;
    int input;                         // 0: the hand-made big-endian extensible WAV
    std::vector<std::string> options;  // OUT stands for the output
    int output;                        // 0: a dry run, nothing written
    bool warns;                        // the byte order is named in a warning
    // Of a sample against half the input's: `step` for the rounding to the output's grid, and
    // `relative` times the value for reading it back as a float.
    double step;
    double relative;
};

// A result keeps the input's byte order where its type can have it (plain RIFX, 16-bit and float);
// where it cannot (extensible WAV is written little-endian only), the result takes the type's own
// and a warning says so, in every way of asking for that type, the dry run included.
TEST(FormatsKeptWhole, ByteOrderWhereTheTypeCanHaveIt) {
    constexpr int kExtensible = 0;
    // 32-bit integers: half a step is 2^-32; a float read back is within 2^-24 of its value. Half of
    // a float is exact.
    const ByteOrderCase cases[] = {
        {"Extensible", kExtensible, {"-o", "OUT"}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, true, 0x1p-32, 0x1p-24},
        {"ExtensibleTypeWavex", kExtensible, {"-o", "OUT", "--type", "wavex"}, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, true,
         0x1p-32, 0x1p-24},
        {"ExtensibleFloat", kExtensible, {"-o", "OUT", "--float"}, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, true, 0.0, 0.0},
        {"ExtensibleDryRun", kExtensible, {"-n"}, 0, true, 0.0, 0.0},
        {"Rifx16", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, {"-o", "OUT"},
         SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, false, kHalfStep16, 0.0},
        {"RifxFloat", SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, {"-o", "OUT"},
         SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_BIG, false, 0.0, 0.0},
    };
    for (const ByteOrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const std::string input = dir / "in.wav";
        const std::string output = dir / "out.wav";
        const std::vector<float> samples = burstsUnderNoise(kRate / 2, 1, kRate);
        if (c.input == kExtensible) writeRifxExtensible(input, samples);
        else writeSound(input, c.input, 1, kRate, samples);
        const Sound in = readSound(input);
        ASSERT_EQ(in.info.format & SF_FORMAT_ENDMASK, SF_ENDIAN_BIG);
        std::vector<std::string> args = {"denoise", input, "--plugin", HUSHMARK_FAKE_PLUGIN};
        for (const std::string& option : c.options) args.push_back(option == "OUT" ? output : option);
        const RunResult run = hushmark(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("warning") != std::string::npos, c.warns) << run.err;
        if (c.warns) { EXPECT_NE(run.err.find("the input is big-endian"), std::string::npos) << run.err; }
        ASSERT_EQ(std::filesystem::exists(output), c.output != 0);
        if (c.output == 0) continue;
        const Sound out = readSound(output);
        EXPECT_EQ(out.info.format, c.output) << std::hex << out.info.format;
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (std::size_t k = 0; k < in.samples.size(); ++k) {
            const double half = 0.5 * in.samples[k];
            ASSERT_NEAR(out.samples[k], half, c.step + c.relative * std::fabs(half)) << "sample " << k;
        }
    }
}

struct EightBitCase {
    const char* name;
    int input;
    const char* inputName;
    const char* outputName;
    int output;
};

void PrintTo(const EightBitCase& c, std::ostream* os) { *os << c.name; }

class EightBit : public ::testing::TestWithParam<EightBitCase> {};

// 8-bit samples are unsigned in WAV and signed in FLAC and AIFF: into the other container they stay
// 8-bit, the same 256 steps, rather than growing to 24 bits, and go in as that container stores
// them (AIFF would also take unsigned samples, but only as an AIFC file that sox cannot read).
TEST_P(EightBit, StaysEightBitInAnotherContainer) {
    const EightBitCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / c.inputName;
    const std::string output = dir / c.outputName;
    writeSound(input, c.input, 1, kRate, burstsUnderNoise(kRate / 2, 1, kRate));
    const RunResult run = hushmark({"denoise", input, "-o", output, "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    const Sound in = readSound(input);
    const Sound out = readSound(output);
    EXPECT_EQ(out.info.format, c.output) << std::hex << out.info.format;
    ASSERT_EQ(out.samples.size(), in.samples.size());
    // Half an 8-bit step, 1/256, at most: half of a sample rounded to the 8-bit grid.
    for (std::size_t k = 0; k < in.samples.size(); ++k) ASSERT_NEAR(out.samples[k], 0.5 * in.samples[k], 1.0 / 256.0) << k;
}

INSTANTIATE_TEST_SUITE_P(
    All, EightBit,
    ::testing::Values(EightBitCase{"UnsignedWavToFlac", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "in.wav", "out.flac",
                                   SF_FORMAT_FLAC | SF_FORMAT_PCM_S8},
                      EightBitCase{"SignedFlacToWav", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, "in.flac", "out.wav",
                                   SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
                      EightBitCase{"UnsignedWavToAiff", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "in.wav", "out.aiff",
                                   SF_FORMAT_AIFF | SF_FORMAT_PCM_S8}),
    [](const auto& info) { return std::string(info.param.name); });


// A file of `format` with `channels` channels in the layout `map` (none where empty).
void writeWithLayout(const std::string& path, int format, const std::vector<int>& map) {
    const int channels = static_cast<int>(map.size());
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = kRate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    std::vector<int> copy = map;
    if ((format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) {
        sf_command(file, SFC_SET_CHANNEL_MAP_INFO, copy.data(), static_cast<int>(copy.size() * sizeof(int)));
    }
    const std::vector<float> samples = burstsUnderNoise(kRate / 2, channels, kRate);
    const auto frames = static_cast<sf_count_t>(samples.size() / map.size());
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    if (sf_close(file) != 0 || written != frames) throw std::runtime_error("writing " + path + " failed");
}

// Gives the FLAC file at `path` a Vorbis comment block holding `comment` alone, in place of the
// one libsndfile writes (a FLAC file has at most one).
void setFlacComment(const std::string& path, const std::string& comment) {
    const std::string bytes = readText(path);
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    const std::string vendor = "tests";
    const std::string body = le32(static_cast<std::uint32_t>(vendor.size())) + vendor + le32(1) +
                             le32(static_cast<std::uint32_t>(comment.size())) + comment;
    std::string rebuilt = "fLaC";
    std::size_t at = 4;
    bool last = false;
    bool replaced = false;
    while (!last) {
        ASSERT_LE(at + 4, bytes.size());
        const auto flags = static_cast<unsigned char>(bytes[at]);
        last = (flags & 0x80) != 0;
        const std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                                 static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                                 static_cast<unsigned char>(bytes[at + 3]);
        std::string block = bytes.substr(at + 4, size);
        if ((flags & 0x7F) == 4) {
            block = body;
            replaced = true;
        }
        rebuilt += static_cast<char>(flags);
        rebuilt += static_cast<char>(block.size() >> 16);
        rebuilt += static_cast<char>(block.size() >> 8);
        rebuilt += static_cast<char>(block.size());
        rebuilt += block;
        at += 4 + size;
    }
    ASSERT_TRUE(replaced) << "libsndfile wrote no Vorbis comment block";
    rebuilt += bytes.substr(at);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rebuilt;
}

struct LayoutCase {
    const char* name;
    int input;                // the input's format
    const char* inputName;
    std::vector<int> map;     // the input's layout (a FLAC holds it in FLAC's order)
    const char* maskComment;  // a FLAC input's WAVEFORMATEXTENSIBLE_CHANNEL_MASK value, or ""
    const char* outputName;
    int output;               // the result's format
    std::vector<int> outMap;  // the result's layout as libsndfile reads it (none where empty)
    bool warns;               // "the channel map of the input cannot be written"
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ChannelLayout : public ::testing::TestWithParam<LayoutCase> {};

// A FLAC file's channels are in FLAC's order for their count, or where its mask comment puts them;
// a WAV result whose layout only the extensible header records is a WAVEX. Into FLAC, a layout
// that is FLAC's own order is kept (no warning), and so is a FLAC input's mask comment; another
// layout is lost, and named.
TEST_P(ChannelLayout, IsKeptOrNamed) {
    const LayoutCase& c = GetParam();
    ScratchFolder dir;
    const std::string input = dir / c.inputName;
    const std::string output = dir / c.outputName;
    writeWithLayout(input, c.input, c.map);
    if (*c.maskComment != '\0') {
        ASSERT_NO_FATAL_FAILURE(setFlacComment(input, std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.maskComment));
    }
    if ((c.input & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC) { ASSERT_EQ(carriedBy(input).channelMap, c.map); }
    const RunResult run = hushmark({"denoise", input, "-o", output, "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("the channel map of the input cannot be written") != std::string::npos, c.warns) << run.err;
    // The mask comment is the layout: never named as a comment left out.
    EXPECT_EQ(run.err.find("comment WAVEFORMATEXTENSIBLE_CHANNEL_MASK"), std::string::npos) << run.err;
    const Carried out = carriedBy(output);
    EXPECT_EQ(out.info.format, c.output) << std::hex << out.info.format;
    EXPECT_EQ(out.channelMap, c.outMap);
    if (*c.maskComment != '\0' && (c.output & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
        // A FLAC result carries the input's comments, the mask among them: the layout is kept.
        EXPECT_NE(readText(output).find(std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.maskComment), std::string::npos);
    }
}

constexpr int kL = SF_CHANNEL_MAP_LEFT, kR = SF_CHANNEL_MAP_RIGHT, kC = SF_CHANNEL_MAP_CENTER, kLfe = SF_CHANNEL_MAP_LFE;
constexpr int kBl = SF_CHANNEL_MAP_REAR_LEFT, kBr = SF_CHANNEL_MAP_REAR_RIGHT, kSl = SF_CHANNEL_MAP_SIDE_LEFT,
              kSr = SF_CHANNEL_MAP_SIDE_RIGHT;
constexpr int kFlac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kWavex16 = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;

INSTANTIATE_TEST_SUITE_P(
    All, ChannelLayout,
    ::testing::Values(
        LayoutCase{"Flac71ToWav", kFlac16, "in.flac", {kL, kR, kC, kLfe, kBl, kBr, kSl, kSr}, "", "out.wav", kWavex16,
                   {kL, kR, kC, kLfe, kBl, kBr, kSl, kSr}, false},
        LayoutCase{"FlacMaskCommentToWav", kFlac16, "in.flac", {kL, kR, kC, kLfe, kSl, kSr}, "0x060F", "out.wav",
                   kWavex16, {kL, kR, kC, kLfe, kSl, kSr}, false},
        LayoutCase{"FlacStereoToWav", kFlac16, "in.flac", {kL, kR}, "", "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {},
                   false},
        LayoutCase{"FlacOtherMaskToFlac", kFlac16, "in.flac", {kL, kR, kC}, "0x0013", "out.flac", kFlac16, {}, false},
        LayoutCase{"StereoWavexToFlac", kWavex16, "in.wav", {kL, kR}, "", "out.flac", kFlac16, {}, false},
        LayoutCase{"MonoCentreWavexToFlac", kWavex16, "in.wav", {kC}, "", "out.flac", kFlac16, {}, false},
        LayoutCase{"Surround51WavexToFlac", kWavex16, "in.wav", {kL, kR, kC, kLfe, kBl, kBr}, "", "out.flac", kFlac16, {},
                   false},
        LayoutCase{"MonoLeftWavexToFlac", kWavex16, "in.wav", {kL}, "", "out.flac", kFlac16, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A FLAC file's channels are named by its layout, in the summary and the JSON, as a WAV file's
// are by its map: FLAC's order for their count, or its mask comment's (they were "channel 1" to
// "channel 6" for a 5.1 FLAC).
TEST(ChannelNames, OfAFlacFollowItsLayout) {
    struct Case {
        const char* name;
        std::vector<int> map;
        const char* maskComment;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"Surround51", {kL, kR, kC, kLfe, kBl, kBr}, "", {"left", "right", "centre", "LFE", "rear left", "rear right"}},
        {"QuadByMask", {kL, kR, kBl, kBr}, "0x0033", {"left", "right", "rear left", "rear right"}},
    };
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / "in.flac";
        const auto channels = static_cast<int>(c.map.size());
        writeSound(input, kFlac16, channels, kRate, burstsUnderNoise(2 * kRate, channels, kRate));
        if (*c.maskComment != '\0') {
            ASSERT_NO_FATAL_FAILURE(setFlacComment(input, std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + c.maskComment));
        }
        const RunResult run = hushmark({"denoise", input, "-n", "--json", "--threshold", "5"});
        ASSERT_TRUE(run.status == 0 || run.status == 3) << c.name << ": " << run.err;
        const nlohmann::json line = nlohmann::json::parse(run.out);
        std::vector<std::string> names;
        for (const auto& channel : line.at("channel_figures")) names.push_back(channel.at("name"));
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_NE(run.err.find("\n  " + c.names.back() + ": "), std::string::npos) << c.name << ": " << run.err;
    }
}

struct DepthCase {
    const char* name;
    int input;
    const char* lost;  // how the warning names the input's samples; "" for no warning
    float spike;       // every 100th sample, beyond full scale once halved where above 2
};

// Into a type that cannot hold the input's samples (FLAC holds integers of at most 24 bits), the
// result is 24-bit and a warning names what was lost; floats beyond full scale clip there, and
// the summary counts them.
TEST(SampleDepth, LostInAnotherTypeIsNamed) {
    const DepthCase cases[] = {
        {"Int32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, "32-bit", 0.5f},
        {"Float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float", 0.5f},
        {"DoubleBeyondFullScale", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "64-bit float", 3.0f},
        {"Int24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "", 0.5f},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        std::vector<float> samples = burstsUnderNoise(kRate / 2, 1, kRate);
        for (std::size_t k = 0; k < samples.size(); k += 100) samples[k] = c.spike;
        writeSound(dir / "in.wav", c.input, 1, kRate, samples);
        const RunResult run = hushmark({"denoise", dir / "in.wav", "-o", dir / "out.flac", "--plugin", HUSHMARK_FAKE_PLUGIN});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readSound(dir / "out.flac").info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
        if (*c.lost == '\0') {
            EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
            continue;
        }
        EXPECT_NE(run.err.find("out.flac': FLAC files cannot hold the input's " + std::string(c.lost) +
                               " samples; written as 24-bit"),
                  std::string::npos)
            << run.err;
        // Halved, a spike of 3 is 1.5, beyond the 24-bit range; the burst and noise stay within it.
        const std::size_t clipped = c.spike > 2.0f ? (samples.size() + 99) / 100 : 0;
        const std::string counted = clipped == 0 ? "no samples clipped" : std::to_string(clipped) + " samples clipped";
        EXPECT_NE(run.err.find(counted), std::string::npos) << run.err;
    }
}

// A container named by an extension that libsndfile gives another (NIST SPHERE's is .wav) is
// named by its own type in warnings, the summary and the JSON lines; .bwf names a broadcast WAV.
TEST(TypeNames, AreTheResultsOwn) {
    struct NameCase {
        const char* output;
        int format;
        const char* type;
    };
    const NameCase cases[] = {
        {"out.sph", SF_FORMAT_NIST | SF_FORMAT_PCM_16, "NIST"},
        {"out.bwf", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.output);
        ScratchFolder dir;
        writeWithEverything(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, burstsUnderNoise(kRate / 2, 1, kRate));
        const RunResult run =
            hushmark({"denoise", dir / "in.wav", "-o", dir / c.output, "--json", "--plugin", HUSHMARK_FAKE_PLUGIN});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(jsonOf(run)["format"], std::string(c.type) + " 16-bit");
        EXPECT_NE(run.err.find(std::string(", ") + c.type + " 16-bit, threshold"), std::string::npos) << run.err;
        const Carried out = carriedBy(dir / c.output);
        EXPECT_EQ(out.info.format & ~SF_FORMAT_ENDMASK, c.format) << std::hex << out.info.format;
        if (c.format == (SF_FORMAT_NIST | SF_FORMAT_PCM_16)) {
            EXPECT_NE(run.err.find("cannot be written into the NIST result"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(out.bextReference, "REF-0042");
        }
    }
}

}  // namespace
}  // namespace hushmark::test
