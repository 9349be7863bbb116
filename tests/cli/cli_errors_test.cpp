// `hushmark denoise` when something is wrong: every case ends with exit status 1 (a file failed)
// or 2 (the command line is wrong), a message that names the file and says what went wrong, and
// every file exactly as it was, with no temporary file left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

void writeInput(const std::string& path) {
    writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
}

// Two files of `format` joined end to end, as `cat a b > name` makes them (a chained Ogg file, a
// joined MP3), each a second of stereo.
void writeJoined(const ScratchFolder& d, const std::string& name, int format) {
    for (const char* part : {"a", "b"}) writeSound(d / part, format, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
    std::ofstream(d / name, std::ios::binary) << readText(d / "a") << readText(d / "b");
    std::filesystem::remove(d / "a");
    std::filesystem::remove(d / "b");
}

// in.wav copied to `name` with its data chunk's size set to `bytes`, as a recorder that stopped
// before it finished the header leaves it.
void writeUnfinished(const ScratchFolder& d, const std::string& name, std::uint32_t bytes) {
    std::string data = readText(d / "in.wav");
    const std::size_t size = data.find("data") + 4;
    for (std::size_t k = 0; k < 4; ++k) data[size + k] = static_cast<char>(bytes >> (8 * k));
    std::ofstream(d / name, std::ios::binary) << data;
}

// A mono W64 file of 4800 32-bit floats with an extensible header, as FFmpeg writes one
// (`-c:a pcm_f32le`): each chunk a GUID (its tag, then the same twelve bytes but for the RIFF
// one) and a 64-bit size that counts its own 24-byte header.
void writeExtensibleFloatW64(const ScratchFolder& d, const std::string& name) {
    const std::string tail("\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 12);
    const auto little = [](std::uint64_t value, int bytes) {
        std::string out;
        for (int k = 0; k < bytes; ++k) out += static_cast<char>(value >> (8 * k));
        return out;
    };
    const std::string fmt = little(0xFFFE, 2) + little(1, 2) + little(48000, 4) + little(4 * 48000, 4) + little(4, 2) +
                            little(32, 2) + little(22, 2) + little(32, 2) + little(4, 4) +
                            std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    std::string samples;
    for (int k = 0; k < 4800; ++k) {
        const float x = 0.25f * static_cast<float>(std::sin(k / 10.0));
        std::uint32_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        samples += little(bits, 4);
    }
    const std::string body = "wave" + tail + "fmt " + tail + little(24 + fmt.size(), 8) + fmt + "data" + tail +
                             little(24 + samples.size(), 8) + samples;
    std::ofstream(d / name, std::ios::binary) << "riff" << std::string("\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 12)
                                              << little(24 + body.size(), 8) << body;
}

struct ErrorCase {
    const char* name;
    // Makes the files of the case in the folder (always an "in.wav" to start with).
    std::function<void(const ScratchFolder&)> prepare;
    // The command line after "denoise"; "@" at the start of an argument stands for the folder.
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;  // each must appear in standard error; "@" as above
    std::map<std::string, std::string> environment = {};
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string expand(const std::string& text, const ScratchFolder& dir) {
    return !text.empty() && text[0] == '@' ? (dir.path() / text.substr(1)).string() : text;
}

const ErrorCase kCases[] = {
    {"MissingInput", nullptr, {"@nothere.wav", "-o", "@out.wav"}, 1, {"@nothere.wav", "no such file"}},
    {"NotAnAudioFile",
     [](const ScratchFolder& d) { std::ofstream(d / "text.wav") << "this is not a sound file\n"; },
     {"@text.wav", "-o", "@out.wav"},
     1,
     {"@text.wav", "not an audio file"}},
    // Containers libsndfile does not read, told by their first bytes (a voice memo's M4A, a WebM).
    {"M4aInput",
     [](const ScratchFolder& d) { std::ofstream(d / "memo.m4a") << std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16) << std::string(64, '\0'); },
     {"@memo.m4a", "-o", "@out.wav"},
     1,
     {"@memo.m4a", "an MP4 or M4A file", "cannot read", "ffmpeg -i"}},
    {"WebmInput",
     [](const ScratchFolder& d) { std::ofstream(d / "talk.webm") << "\x1A\x45\xDF\xA3" << std::string(64, 'x'); },
     {"@talk.webm", "-o", "@out.wav"},
     1,
     {"@talk.webm", "a Matroska or WebM file", "ffmpeg -i"}},
    {"FolderAsOutput",
     [](const ScratchFolder& d) { std::filesystem::create_directory(d / "cleaned"); },
     {"@in.wav", "-o", "@cleaned"},
     1,
     {"@cleaned': is a folder; give --output-dir", "under the input's name"}},
    {"FolderAsResidual",
     [](const ScratchFolder& d) { std::filesystem::create_directory(d / "removed"); },
     {"@in.wav", "-o", "@out.wav", "--residual", "@removed/"},
     1,
     {"@removed/': is a folder, not a file name"}},
    {"FolderAsInput",
     [](const ScratchFolder& d) { std::filesystem::create_directory(d / "folder.wav"); },
     {"@folder.wav", "-o", "@out.wav"},
     1,
     {"@folder.wav", "is a folder"}},
    {"TruncatedWav",
     [](const ScratchFolder& d) {
         writeInput(d / "cut.wav");
         std::filesystem::resize_file(d / "cut.wav", 44 + 4 * 10000 + 2);  // 10000 of 48000 frames
     },
     {"@cut.wav", "-o", "@out.wav"},
     1,
     {"@cut.wav", "truncated"}},
    {"TruncatedAiff",
     [](const ScratchFolder& d) {
         writeSound(d / "cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, kRate, burstsUnderNoise(kRate, 2, kRate));
         std::filesystem::resize_file(d / "cut.aiff", 100000);
     },
     {"@cut.aiff", "-o", "@out.aiff"},
     1,
     {"@cut.aiff", "truncated"}},
    // An Ogg stream has no length in a header: cut short, it lacks the page that ends the stream.
    {"TruncatedOgg",
     [](const ScratchFolder& d) {
         writeSound(d / "cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, kRate, burstsUnderNoise(2 * kRate, 2, kRate));
         std::filesystem::resize_file(d / "cut.ogg", std::filesystem::file_size(d / "cut.ogg") / 2);
     },
     {"@cut.ogg", "-o", "@out.ogg"},
     1,
     {"@cut.ogg", "truncated", "ffmpeg -i INPUT -c copy OUTPUT.ogg"}},
    {"TruncatedFlac",
     [](const ScratchFolder& d) {
         writeSound(d / "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(2 * kRate, 2, kRate));
         std::filesystem::resize_file(d / "cut.flac", std::filesystem::file_size(d / "cut.flac") / 2);
     },
     {"@cut.flac", "-o", "@out.flac"},
     1,
     {"@cut.flac", "truncated", "of the 96000 frames its header announces"}},
    // libsndfile reads only the first of the streams or files joined, and the rest would be lost.
    {"ChainedOgg",
     [](const ScratchFolder& d) { writeJoined(d, "chain.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS); },
     {"@chain.ogg", "-o", "@out.ogg"},
     1,
     {"@chain.ogg': holds 2 Ogg streams one after another", "ffmpeg -i INPUT OUTPUT.flac"}},
    {"ChainedOpus",
     [](const ScratchFolder& d) { writeJoined(d, "chain.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS); },
     {"@chain.opus", "-o", "@out.opus"},
     1,
     {"@chain.opus': holds 2 Ogg streams one after another", "ffmpeg -i INPUT OUTPUT.flac"}},
    {"JoinedMp3",
     [](const ScratchFolder& d) { writeJoined(d, "joined.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III); },
     {"@joined.mp3", "-o", "@out.mp3"},
     1,
     {"@joined.mp3': libsndfile reads only 1.0 s of its 2.", "MP3 files joined end to end", "ffmpeg -i INPUT OUTPUT.flac"}},
    // A recording whose header was never finished: its audio follows a data chunk of 0 bytes, or
    // of the size of an earlier update (10000 of the 48000 frames).
    {"UnfinishedRecording",
     [](const ScratchFolder& d) { writeUnfinished(d, "take.wav", 0); },
     {"@take.wav", "-o", "@out.wav"},
     1,
     {"@take.wav': its data chunk says it holds 0 bytes of audio, but 192000 bytes", "sox --ignore-length INPUT OUTPUT.wav"}},
    {"UnfinishedRecordingUpdatedOnce",
     [](const ScratchFolder& d) { writeUnfinished(d, "take.wav", 4 * 10000); },
     {"@take.wav", "-o", "@out.wav"},
     1,
     {"@take.wav': its data chunk says it holds 40000 bytes of audio, but 152000 bytes", "ffmpeg -i INPUT -c copy"}},
    {"Bw64Input",
     [](const ScratchFolder& d) { std::ofstream(d / "take.wav") << "BW64\xFF\xFF\xFF\xFFWAVEds64" << std::string(64, '\0'); },
     {"@take.wav", "-o", "@out.wav"},
     1,
     {"@take.wav': a BW64 file", "ffmpeg -i INPUT OUTPUT.flac"}},
    {"AlacInCaf",
     [](const ScratchFolder& d) {
         std::ofstream(d / "memo.caf") << std::string("caff\0\1\0\0desc\0\0\0\0\0\0\0\x20\x40\xE7\x70\0\0\0\0\0alac", 32)
                                       << std::string(64, '\0');
     },
     {"@memo.caf", "-o", "@out.wav"},
     1,
     {"@memo.caf': an ALAC file in a CAF container", "ffmpeg -i INPUT OUTPUT.flac"}},
    {"FlacOf12BitSamples",
     [](const ScratchFolder& d) {
         // A FLAC file whose STREAMINFO gives 12-bit samples (flac writes them for a WAV of 12 valid
         // bits); libsndfile reads only 8, 16 and 24.
         writeSound(d / "take.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 48000, std::vector<float>(4800, 0.25f));
         std::string bytes = readText(d / "take.flac");
         bytes[20] = static_cast<char>(bytes[20] & ~0x01);
         bytes[21] = static_cast<char>((bytes[21] & 0x0F) | (11 << 4));
         std::ofstream(d / "take.flac", std::ios::binary | std::ios::trunc) << bytes;
     },
     {"@take.flac", "-o", "@out.wav"},
     1,
     {"@take.flac': a FLAC file of 12-bit samples", "ffmpeg -i INPUT -c:a pcm_s24le OUTPUT.wav"}},
    {"ExtensibleFloatW64",
     [](const ScratchFolder& d) { writeExtensibleFloatW64(d, "take.w64"); },
     {"@take.w64", "-o", "@out.flac"},
     1,
     {"@take.w64': a W64 file of floats in an extensible header", "ffmpeg -i INPUT -c:a pcm_f32le OUTPUT.wav"}},
    {"OutputFolderMissing", nullptr, {"@in.wav", "-o", "@missing/out.wav"}, 1, {"@missing", "does not exist"}},
    {"OutputDirMissing", nullptr, {"@in.wav", "--output-dir", "@missing"}, 1, {"@missing", "does not exist"}},
    {"ExistingOutputWithoutForce",
     [](const ScratchFolder& d) { std::ofstream(d / "out.wav") << "precious"; },
     {"@in.wav", "-o", "@out.wav"},
     1,
     {"@out.wav", "already exists", "--force"}},
    {"ExistingResidualWithoutForce",
     [](const ScratchFolder& d) { std::ofstream(d / "removed.wav") << "precious"; },
     {"@in.wav", "-o", "@out.wav", "--residual", "@removed.wav"},
     1,
     {"@removed.wav", "already exists"}},
    {"OutputIsTheInput", nullptr, {"@in.wav", "-o", "@in.wav", "--force"}, 1, {"@in.wav", "--in-place"}},
    // --in-place does not make the residual replace the input: the message does not send the user there.
    {"ResidualIsTheInput",
     nullptr,
     {"@in.wav", "-o", "@out.wav", "--residual", "@in.wav", "--force"},
     1,
     {"@in.wav': the residual would replace the input itself; give it another name"}},
    {"ResidualIsTheInputInPlace",
     nullptr,
     {"@in.wav", "--in-place", "--residual", "@in.wav", "--force"},
     1,
     {"@in.wav': the residual would replace the input itself; give it another name"}},
    {"OutputDirIsAFile",
     [](const ScratchFolder& d) { std::ofstream(d / "clean") << "a file"; },
     {"@in.wav", "--output-dir", "@clean"},
     1,
     {"@clean' is not a folder"}},
    // The temporary copy of a result for standard output goes where TMPDIR says, which the user did
    // not type on this command line.
    {"TemporaryFolderOfTmpdirMissing",
     nullptr,
     {"@in.wav", "-o", "-"},
     1,
     {"standard output: cannot make a temporary file in 'no/such/folder' (the folder TMPDIR names)"},
     {{"TMPDIR", "no/such/folder"}}},
    {"OpusAtARateItDoesNotHold",
     [](const ScratchFolder& d) {
         writeSound(d / "cd.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, burstsUnderNoise(44100, 2, 44100));
     },
     {"@cd.wav", "-o", "@out.opus"},
     1,
     {"@out.opus': Opus files hold only 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz", "--type"}},
    {"InjectedReadFailure",
     nullptr,
     {"@in.wav", "-o", "@out.wav", "--frame-length", "24000"},
     1,
     {"@in.wav", "reading failed"},
     {{"HUSHMARK_TEST_FAIL_READ_AT", "3"}}},
    {"InjectedReadFailureInPlace",
     nullptr,
     {"@in.wav", "--in-place", "--frame-length", "24000"},
     1,
     {"@in.wav", "reading failed"},
     {{"HUSHMARK_TEST_FAIL_READ_AT", "2"}}},
    {"SameResultNameWithType",
     [](const ScratchFolder& d) { writeSound(d / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, kRate, std::vector<float>(100)); },
     {"@in.wav", "@in.flac", "--output-dir", "@", "--type", "caf", "--force"},
     2,
     {"two results would be named 'in.caf'"}},
    {"UnknownExtension", nullptr, {"@in.wav", "-o", "@out.m4a"}, 2, {"@out.m4a", ".m4a names no file type", "--type"}},
    {"NoExtension", nullptr, {"@in.wav", "-o", "@out"}, 2, {"@out", "has no extension", "--type"}},
    {"UnknownType", nullptr, {"@in.wav", "-o", "@out.wav", "--type", "m4a"}, 2, {"--type must be one of"}},
    {"TypeInPlace", nullptr, {"@in.wav", "--in-place", "--type", "flac"}, 2, {"--type writes a new file"}},
    {"BadQuality", nullptr, {"@in.wav", "-o", "@out.mp3", "--quality", "11"}, 2, {"--quality needs"}},
    {"FloatIntoFlac", nullptr, {"@in.wav", "-o", "@out.flac", "--float"}, 1, {"@out.flac", "cannot hold float samples"}},
    {"PluginMissing", nullptr, {"@in.wav", "-o", "@out.wav", "--plugin", "@none.so"}, 1, {"@none.so", "no such file"}},
    {"PluginNotVst",
     nullptr,
     {"@in.wav", "-o", "@out.wav", "--plugin", "/usr/lib/x86_64-linux-gnu/libsndfile.so.1"},
     1,
     {"libsndfile.so.1", "not a VST 2 plug-in"}},
    // Usage errors: refused before any file is opened.
    {"SegmentLengthTooShort", nullptr, {"@in.wav", "-o", "@out.wav", "--segment-length", "1"}, 2, {"--segment-length", "2 to 65536"}},
    {"SegmentLengthTooLong", nullptr, {"@in.wav", "-o", "@out.wav", "--segment-length", "65537"}, 2, {"2 to 65536"}},
    {"OverlapNotBelowSegment",
     nullptr,
     {"@in.wav", "-o", "@out.wav", "--segment-length", "2400", "--segment-overlap", "2400"},
     2,
     {"--segment-overlap", "0 to the segment length minus 1 (2399)"}},
    {"NegativeOverlap", nullptr, {"@in.wav", "-o", "@out.wav", "--segment-overlap", "-1"}, 2, {"--segment-overlap"}},
    {"FrameLengthBeyondFloats", nullptr, {"@in.wav", "-o", "@out.wav", "--frame-length", "16777217"}, 2, {"--frame-length", "16777216"}},
    {"FrameNotLongerThanOverlap", nullptr, {"@in.wav", "-o", "@out.wav", "--frame-length", "961"}, 2, {"--segment-overlap 960 or less"}},
    {"EmptyOutputName", nullptr, {"@in.wav", "-o", ""}, 2, {"--output needs a name"}},
    {"EmptyOutputFolder", nullptr, {"@in.wav", "--output-dir", ""}, 2, {"--output-dir needs a name"}},
    {"FrameLengthTooShort", nullptr, {"@in.wav", "-o", "@out.wav", "--frame-length", "960"}, 2, {"--frame-length", "961"}},
    {"FrameLengthNotWhole", nullptr, {"@in.wav", "-o", "@out.wav", "--frame-length", "24000.5"}, 2, {"whole number"}},
    {"NoThreads", nullptr, {"@in.wav", "-o", "@out.wav", "--threads", "0"}, 2, {"--threads must be from 1 to 256"}},
    {"TooManyThreads", nullptr, {"@in.wav", "-o", "@out.wav", "--threads", "257"}, 2, {"--threads must be from 1 to 256"}},
    {"ThreadsNotWhole", nullptr, {"@in.wav", "-o", "@out.wav", "--threads", "2.5"}, 2, {"--threads"}},
    {"ThresholdNotANumber", nullptr, {"@in.wav", "-o", "@out.wav", "--threshold", "nan"}, 2, {"--threshold", "finite"}},
    {"ThresholdInfinite", nullptr, {"@in.wav", "-o", "@out.wav", "--threshold=inf"}, 2, {"--threshold", "finite"}},
    {"ThresholdBeyondFloat", nullptr, {"@in.wav", "-o", "@out.wav", "--threshold", "1e39"}, 2, {"--threshold"}},
    {"NoDestination", nullptr, {"@in.wav"}, 2, {"-o OUTPUT, --output-dir DIR or --in-place"}},
    {"TwoDestinations", nullptr, {"@in.wav", "-o", "@out.wav", "--in-place"}, 2, {"exclude one another"}},
    {"OneOutputForTwoInputs",
     [](const ScratchFolder& d) { writeInput(d / "second.wav"); },
     {"@in.wav", "@second.wav", "-o", "@out.wav"},
     2,
     {"--output-dir"}},
    {"UnknownOption", nullptr, {"@in.wav", "-o", "@out.wav", "--loud"}, 2, {"unknown option --loud"}},
    {"MissingValue", nullptr, {"@in.wav", "-o"}, 2, {"--output needs a value"}},
    {"ValueGivenToAFlag", nullptr, {"@in.wav", "-o", "@out.wav", "--force=yes"}, 2, {"--force takes no value"}},
    {"OutputGivenTwice", nullptr, {"@in.wav", "-o", "@out.wav", "-o", "@other.wav"}, 2, {"--output given more than once"}},
    {"NoInput", nullptr, {"-o", "@out.wav"}, 2, {"at least one input"}},
    // Standard output carries one stream of data.
    {"JsonAndReportOnStandardOutput",
     nullptr,
     {"@in.wav", "-n", "--json", "--report", "-"},
     2,
     {"standard output can carry only one of --json's lines and the report (--report -)"}},
    {"ResultAndReportOnStandardOutput",
     nullptr,
     {"@in.wav", "-o", "-", "--report", "-"},
     2,
     {"standard output can carry only one of the result (-o -) and the report (--report -)"}},
    // In place, a file named twice would be cleaned twice, the second time its own result: by the
    // same name, or through a symbolic or a hard link (the same device and inode).
    {"InPlaceSameNameTwice", nullptr, {"@in.wav", "@in.wav", "--in-place"}, 2, {"@in.wav' is named twice; --in-place"}},
    {"InPlaceThroughASymbolicLink",
     [](const ScratchFolder& d) { std::filesystem::create_symlink("in.wav", d / "link.wav"); },
     {"@in.wav", "@link.wav", "--in-place"},
     2,
     {"@link.wav' are the same file; --in-place would clean it twice"}},
    {"InPlaceThroughAHardLink",
     [](const ScratchFolder& d) { std::filesystem::create_hard_link(d / "in.wav", d / "alias.wav"); },
     {"@alias.wav", "@in.wav", "-n", "--in-place"},
     2,
     {"@in.wav' are the same file; --in-place would clean it twice"}},
    {"FilesFromAFolder",
     [](const ScratchFolder& d) { std::filesystem::create_directory(d / "lists"); },
     {"--files-from", "@lists", "-o", "@out.wav"},
     2,
     {"--files-from '", "@lists': is a folder, not a list of names"}},
    {"FilesFromStandardInputTwice",
     nullptr,
     {"--files-from", "-", "--files-from", "-", "--output-dir", "@"},
     2,
     {"standard input holds one list of names (--files-from - given twice)"}},
};

class DenoiseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DenoiseErrors, FailClearlyAndLeaveEveryFileAsItWas) {
    const ErrorCase& c = GetParam();
    ScratchFolder dir;
    writeInput(dir / "in.wav");
    if (c.prepare) c.prepare(dir);
    const auto before = snapshot(dir.path());

    std::vector<std::string> args = {"denoise"};
    for (const auto& arg : c.args) args.push_back(expand(arg, dir));
    const RunResult run = hushmark(args, c.environment);

    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& message : c.messages) {
        EXPECT_NE(run.err.find(expand(message, dir)), std::string::npos) << "missing \"" << expand(message, dir)
                                                                         << "\" in:\n" << run.err;
    }
    EXPECT_EQ(run.out, "");
    const auto after = snapshot(dir.path());
    EXPECT_EQ(after.size(), before.size()) << "files were added or removed";
    for (const auto& [name, bytes] : before) {
        ASSERT_TRUE(after.count(name)) << name << " is gone";
        EXPECT_TRUE(after.at(name) == bytes) << name << " was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(All, DenoiseErrors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the user may not read. Root reads every file, so as root the program runs as the
// unprivileged user "nobody" (65534).
TEST(DenoiseErrorsAsUser, UnreadableInput) {
    ScratchFolder dir;
    writeInput(dir / "locked.wav");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir / "locked.wav", std::filesystem::perms::none);
    const int user = ::geteuid() == 0 ? 65534 : -1;
    const RunResult run = runProgram(HUSHMARK_PROGRAM, {"denoise", dir / "locked.wav", "-o", dir / "out.wav"}, {}, user);
    if (user >= 0 && (run.status == 125 || run.status == 127)) {
        GTEST_SKIP() << "the program cannot be started as user nobody from this build folder";
    }
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir / "locked.wav"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("permission denied"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

// One failing file does not stop the others; the status still reports the failure.
TEST(DenoiseErrorsBatch, OtherFilesStillRun) {
    ScratchFolder dir;
    std::filesystem::create_directory(dir / "out");
    writeInput(dir / "good.wav");
    std::ofstream(dir / "bad.wav") << "not audio";
    const RunResult run = hushmark({"denoise", dir / "bad.wav", dir / "good.wav", "--output-dir", dir / "out",
                                    "--frame-length", "24000"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(dir / "bad.wav"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(dir / "good.wav" + " -> "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n2 files: "), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "out/good.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/bad.wav"));
}

// Ctrl-C while a file is being cleaned: the run stops, the temporary file goes, nothing else
// changes, and the status says the program was interrupted (128 + SIGINT).
TEST(DenoiseErrorsBatch, InterruptionLeavesNothingBehind) {
    ScratchFolder dir;
    // 30 s of stereo: long enough that the run is still going when the signal arrives.
    writeSound(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(30 * kRate, 2, kRate));
    const auto before = snapshot(dir.path());
    RunningProgram program(HUSHMARK_PROGRAM, {"denoise", dir / "long.wav", "-o", dir / "out.wav"});
    // The temporary output appears once the input has been opened and the run is about to start.
    bool started = false;
    for (int wait = 0; wait < 30000 && !started; ++wait) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            started = started || entry.path().filename().string().rfind(".out.wav.hushmark-", 0) == 0;
        }
        if (!started) ::usleep(1000);
    }
    ASSERT_TRUE(started) << "the run did not start";
    ::kill(program.pid(), SIGINT);
    const RunResult run = program.finish();
    EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

// The plug-in runs out of memory: the user reads the cause the plug-in gives in the task's text,
// not a bare failure. An hour of stereo (sparse: it takes no disk space) under a 1 GB address
// space limit, which holds the program but not the audio as floats.
TEST(DenoiseErrorsBatch, AllocationFailureNamesTheCause) {
#ifdef HUSHMARK_TESTS_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer does not run under an address space limit";
#endif
    // The run holds a few frames at a time, so it is the longest frames and segments the
    // parameters allow (frames of 2^24 samples, segments of 65536) that cannot be had in an
    // address space of 400 MB; the program itself needs far less.
    ScratchFolder dir;
    const std::string input = dir / "long.wav";
    const sf_count_t length = 400LL * kRate;
    {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<short> tail(2000, 100);
        ASSERT_EQ(sf_seek(file, length - 1000, SEEK_SET | SFM_WRITE), length - 1000);
        ASSERT_EQ(sf_writef_short(file, tail.data(), 1000), 1000);
        ASSERT_EQ(sf_close(file), 0);
    }
    const RunResult run = runProgram("/bin/sh", {"-c", "ulimit -v 400000 && exec '" + std::string(HUSHMARK_PROGRAM) +
                                                           "' denoise '" + input + "' -o '" + (dir / "out.wav") +
                                                           "' --frame-length 16777216 --segment-length 65536"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Hushmark: not enough memory for this file"), std::string::npos) << run.err;
    // The input is too large to compare whole: nothing but it is there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Frames that no machine could hold (segments of 65536 samples a sample apart: 650 GB for a
// 10-second frame) are refused when the run starts, under `auto` as at a fixed threshold, with
// what to change; without that the memory was granted and filled until the system ended the
// program, which said nothing.
TEST(DenoiseErrorsBatch, FramesBeyondTheMachinesMemoryAreRefusedAtOnce) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeSound(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, kRate, burstsUnderNoise(10 * kRate, 1, kRate));
    const auto before = snapshot(dir.path());
    for (const char* threshold : {"auto", "5"}) {
        const RunResult run = hushmark({"denoise", input, "-o", dir / "out.wav", "--threshold", threshold,
                                        "--frame-length", std::to_string(10 * kRate), "--segment-length", "65536",
                                        "--segment-overlap", "65535"});
        EXPECT_EQ(run.status, 1) << threshold << ": " << run.err;
        EXPECT_NE(run.err.find("Hushmark: not enough memory for this file; fewer --threads, a shorter --frame-length"),
                  std::string::npos)
            << threshold << ": " << run.err;
        EXPECT_TRUE(snapshot(dir.path()) == before) << threshold << ": files were changed, added or left behind";
    }
}

TEST(CommandLine, HelpVersionAndUnknownCommand) {
    const RunResult help = hushmark({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("hushmark denoise INPUT..."), std::string::npos);
    const RunResult version = hushmark({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("hushmark ", 0), 0u) << version.out;
    const RunResult none = hushmark({});
    EXPECT_EQ(none.status, 2);
    const RunResult unknown = hushmark({"clean", "file.wav"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command 'clean'"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace hushmark::test
