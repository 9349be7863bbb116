// Safe outputs: only regular files are replaced; a file replaced in place keeps its owner, group,
// permissions and extended attributes; temporary names stay within the file system's limit; and
// no temporary file survives a closed standard output or a signal, the input byte for byte as it
// was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

void writeInput(const std::string& path, double seconds = 0.5) {
    writeSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate,
               burstsUnderNoise(static_cast<std::size_t>(seconds * kRate), 2, kRate));
}

// The names in a folder that look like the program's temporary files.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".hushmark-") != std::string::npos) found.push_back(name);
    }
    return found;
}

struct RefusedCase {
    const char* name;
    // Makes the node that -o names; false when this machine does not let the test make it.
    std::function<bool(const std::string&)> make;
    mode_t type;  // S_IFIFO, S_IFCHR, S_IFDIR
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefused[] = {
    // A FIFO that nothing reads (one that a program reads is written into, as standard output).
    {"Fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, S_IFIFO},
    {"Folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0; }, S_IFDIR},
};

class RefusedOutputs : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOutputs, AreLeftAlone) {
    const RefusedCase& c = GetParam();
    ScratchFolder dir;
    writeInput(dir / "in.wav");
    const std::string node = dir / "node.wav";
    if (!c.make(node)) GTEST_SKIP() << "cannot make the node here (not root?)";
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
        std::vector<std::string> args = {"denoise", dir / "in.wav", "-o", node, "--plugin", HUSHMARK_FAKE_PLUGIN};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = hushmark(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(node), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.type == S_IFDIR ? "is a folder" : "only regular files are replaced"), std::string::npos)
            << run.err;
        struct stat status {};
        ASSERT_EQ(::lstat(node.c_str(), &status), 0) << "the node is gone";
        EXPECT_EQ(status.st_mode & S_IFMT, c.type) << "the node was replaced";
    }
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(All, RefusedOutputs, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A character device named by -o is written into, as standard output is, and never replaced: the
// result is of the input's type whatever the name (/dev/null has no extension; a null device of
// the test's own, which needs root to make, is named .wav for a FLAC input). Were the node
// replaced by a file, it would be gone.
TEST(DeviceOutputs, AreWrittenIntoNotReplaced) {
    ScratchFolder dir;
    writeSound(dir / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, burstsUnderNoise(kRate / 2, 2, kRate));
    const std::string own = dir / "node.wav";
    const bool made = ::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    for (const std::string& node : made ? std::vector<std::string>{"/dev/null", own} : std::vector<std::string>{"/dev/null"}) {
        SCOPED_TRACE(node);
        for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
            std::vector<std::string> args = {"denoise", dir / "in.flac", "-o", node, "--plugin", HUSHMARK_FAKE_PLUGIN};
            args.insert(args.end(), extra.begin(), extra.end());
            const RunResult run = hushmark(args);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("-> " + node + ": 2 channels, 48000 Hz, 0.50 s, FLAC 16-bit"), std::string::npos)
                << run.err;
            struct stat status {};
            ASSERT_EQ(::lstat(node.c_str(), &status), 0) << "the node is gone";
            EXPECT_TRUE(S_ISCHR(status.st_mode)) << "the node was replaced";
        }
    }
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

struct LinkCase {
    const char* name;
    const char* pointsTo;  // what the link links/result.wav points to, from its folder
    bool residual;         // the link is given as --residual (the result then goes to out.wav)
    const char* written;   // the file that must then hold the result (or residual); "" when refused
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkAsOutput : public ::testing::TestWithParam<LinkCase> {};

// A symbolic link given as the file to write is written through, as sox or cp write through it,
// and as --in-place replaces the file a link names: the file it points to is replaced (or made),
// and the link stays. A link into a folder that does not exist is refused, naming both.
TEST_P(LinkAsOutput, IsKeptAndTheFileItPointsToWritten) {
    const LinkCase& c = GetParam();
    ScratchFolder dir;
    writeInput(dir / "in.wav");
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "links");
    std::ofstream(dir / "real/old.wav") << "the old file";
    const std::string link = dir / "links/result.wav";
    fs::create_symlink(c.pointsTo, link);
    std::vector<std::string> args = {"denoise", dir / "in.wav", "--force", "--plugin", HUSHMARK_FAKE_PLUGIN};
    for (const std::string& arg : c.residual ? std::vector<std::string>{"-o", dir / "out.wav", "--residual", link}
                                             : std::vector<std::string>{"-o", link}) {
        args.push_back(arg);
    }
    const RunResult run = hushmark(args);

    ASSERT_TRUE(fs::is_symlink(link)) << "the link was replaced\n" << run.err;
    EXPECT_EQ(fs::read_symlink(link), c.pointsTo);
    if (*c.written == '\0') {
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("'" + link + "': is a symbolic link to '" + (dir / "links/") + c.pointsTo +
                               "', in a folder that does not exist"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(readText(dir / "real/old.wav"), "the old file");
    } else {
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.written)));
        EXPECT_EQ(readSound(dir / c.written).frames(), readSound(dir / "in.wav").frames());
    }
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(All, LinkAsOutput,
                         ::testing::Values(LinkCase{"ToAFile", "../real/old.wav", false, "real/old.wav"},
                                           LinkCase{"ToAFileNotThereYet", "../real/new.wav", false, "real/new.wav"},
                                           LinkCase{"ResidualToAFile", "../real/old.wav", true, "real/old.wav"},
                                           LinkCase{"IntoAMissingFolder", "../gone/new.wav", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// In place the file is replaced by the result (atomically: never half-written). It keeps its
// permissions, owner, group and extended attributes; a second hard link keeps the old audio, and
// the program says so.
TEST(InPlace, KeepsAttributesAndWarnsOfHardLinks) {
    ScratchFolder dir;
    const std::string input = dir / "take.wav";
    writeInput(input);
    const std::string before = readText(input);
    ASSERT_EQ(::chmod(input.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(input.c_str(), 65534, 65534), 0);
    }
    const bool xattrs = ::setxattr(input.c_str(), "user.take", "4", 1, 0) == 0;
    ASSERT_EQ(::link(input.c_str(), (dir / "alias.wav").c_str()), 0);

    const RunResult run = hushmark({"denoise", input, "--in-place", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("2 hard links"), std::string::npos) << run.err;

    struct stat status {};
    ASSERT_EQ(::stat(input.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    if (xattrs) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(input.c_str(), "user.take", value, sizeof value), 1);
        EXPECT_EQ(value[0], '4');
    }
    EXPECT_TRUE(readText(dir / "alias.wav") == before) << "the other name's data changed";
    EXPECT_FALSE(readText(input) == before) << "the file was not cleaned";
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

// In place, a file in which nothing changed (the stand-in plug-in's "unity" mode gives every
// sample back as it was) is left as it was, not replaced by an encoding of the same samples: for a
// lossy or ADPCM format that would lose quality for nothing. The same inode, the same bytes, and
// the summary says so; a file that did change is replaced (a new inode).
TEST(InPlace, AFileInWhichNothingChangedIsLeftAsItWas) {
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
    };
    const Case cases[] = {{"take.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, kRate},
                          {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, kRate},
                          {"phone.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000},
                          {"take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate}};
    for (const Case& c : cases) {
        for (const char* mode : {"unity", "half"}) {
            ScratchFolder dir;
            const std::string input = dir / c.name;
            writeSound(input, c.format, c.channels, c.rate, burstsUnderNoise(static_cast<std::size_t>(c.rate), c.channels, c.rate));
            const std::string before = readText(input);
            struct stat old {};
            ASSERT_EQ(::stat(input.c_str(), &old), 0);
            const RunResult run = hushmark({"denoise", input, "--in-place", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                           {{"HUSHMARK_FAKE_MODE", mode}});
            ASSERT_TRUE(run.status == 0 || run.status == 3) << c.name << " " << mode << ": " << run.err;
            struct stat now {};
            ASSERT_EQ(::stat(input.c_str(), &now), 0);
            const bool unity = std::string(mode) == "unity";
            EXPECT_EQ(now.st_ino == old.st_ino, unity) << c.name << " " << mode << ": replaced " << !unity;
            EXPECT_EQ(readText(input) == before, unity) << c.name << " " << mode;
            EXPECT_EQ(run.err.find("nothing changed, so the file was left as it was") != std::string::npos, unity)
                << c.name << " " << mode << ": " << run.err;
            EXPECT_TRUE(temporaryFiles(dir.path()).empty()) << c.name << " " << mode;
        }
    }
}

// Written elsewhere, the result of a file in which nothing changed, in the input's own format and
// encoder setting, is the input's bytes rather than a new encoding of them; another type, or a
// quality asked for a lossy one, is encoded as usual.
TEST(UnchangedResult, IsACopyOfTheInputInItsOwnFormat) {
    struct Case {
        const char* input;
        int format;
        int channels;
        int rate;
        std::vector<std::string> extra;  // options, the output name first
        bool copy;
    };
    const Case cases[] = {
        {"take.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, kRate, {"out.mp3"}, true},
        {"take.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, kRate, {"out.mp3", "--quality", "64k"}, false},
        {"take.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, kRate, {"out.ogg"}, true},
        {"phone.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000, {"out.wav"}, true},
        {"phone.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 8000, {"out.flac"}, false},
        {"take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, {"out.wav", "--float"}, false},
        // --quality sets lossy encoders only: ignored for a WAV, it does not stop the copy.
        {"take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, kRate, {"out.wav", "--quality", "5"}, true},
    };
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string input = dir / c.input;
        writeSound(input, c.format, c.channels, c.rate, burstsUnderNoise(static_cast<std::size_t>(c.rate), c.channels, c.rate));
        std::vector<std::string> args = {"denoise", input, "-o", dir / c.extra.front(), "--plugin", HUSHMARK_FAKE_PLUGIN};
        args.insert(args.end(), c.extra.begin() + 1, c.extra.end());
        const RunResult run = hushmark(args, {{"HUSHMARK_FAKE_MODE", "unity"}});
        ASSERT_TRUE(run.status == 0 || run.status == 3) << c.input << " -> " << c.extra.front() << ": " << run.err;
        EXPECT_EQ(readText(dir / c.extra.front()) == readText(input), c.copy) << c.input << " -> " << c.extra.front();
        EXPECT_EQ(run.err.find("nothing changed: a copy of the input") != std::string::npos, c.copy) << run.err;
        // A GSM 6.10 WAV of an odd number of blocks (25 here) reads one block long in libsndfile:
        // its fact chunk counts the second written.
        const bool gsm = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_GSM610;
        const sf_count_t held = gsm ? c.rate : readSound(input).frames();
        EXPECT_EQ(readSound(dir / c.extra.front()).frames(), c.copy ? readSound(input).frames() : held) << c.input;
    }
}

// A name of 250 bytes leaves no room for the temporary name's additions within 255 bytes: the
// temporary name is shortened, the result keeps the full name.
TEST(LongNames, TwoHundredFiftyBytes) {
    ScratchFolder dir;
    const std::string name = std::string(246, 'n') + ".wav";
    ASSERT_EQ(name.size(), 250u);
    writeInput(dir / name);
    fs::create_directory(dir / "out");
    const RunResult toFolder = hushmark({"denoise", dir / name, "--output-dir", dir / "out", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(toFolder.status, 0) << toFolder.err;
    EXPECT_EQ(readSound(dir / ("out/" + name)).frames(), readSound(dir / name).frames());
    const RunResult inPlace = hushmark({"denoise", dir / name, "--in-place", "--plugin", HUSHMARK_FAKE_PLUGIN});
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

// Where a standard output that takes nothing goes.
enum class Unwritable { closed, brokenPipe, full };

// Runs the program with its standard output closed, on a pipe whose reader has gone, or on
// /dev/full (every write fails: the disk is full); its standard error is kept.
RunResult runWithoutStandardOutput(const std::vector<std::string>& args, Unwritable output) {
    ScratchFolder capture;
    const std::string errPath = capture / "stderr";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(err, STDERR_FILENO);
        ::close(pipeFds[0]);
        if (output == Unwritable::closed) ::close(STDOUT_FILENO);
        else if (output == Unwritable::full) ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
        else ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[1]);
        std::vector<char*> argv = {const_cast<char*>(HUSHMARK_PROGRAM)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(HUSHMARK_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);  // the reader goes at once
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = readText(errPath);
    return result;
}

class ClosedStandardOutput : public ::testing::TestWithParam<bool> {};

// A batch with nowhere to print: every result is complete, nothing temporary is left, the inputs
// are unchanged; a broken pipe does not kill the program.
TEST_P(ClosedStandardOutput, LeavesNoTemporaryFile) {
    ScratchFolder dir;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) writeInput(dir / name);
    const auto inputs = snapshot(dir.path());
    fs::create_directory(dir / "out");
    const RunResult run = runWithoutStandardOutput(
        {"denoise", dir / "a.wav", dir / "b.wav", dir / "c.wav", "--output-dir", dir / "out", "--plugin", HUSHMARK_FAKE_PLUGIN},
        GetParam() ? Unwritable::closed : Unwritable::brokenPipe);
    EXPECT_NE(run.status, -1) << "the program was killed";
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
    for (const auto& [name, bytes] : inputs) {
        if (name.back() != '/') {
            EXPECT_TRUE(readText(dir / name) == bytes) << name << " changed";
        }
    }
    if (run.status == 0) {
        for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(readSound(dir / ("out/" + std::string(name))).frames(), 24000u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ClosedStandardOutput, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Closed" : "BrokenPipe"); });

// A result meant for a closed standard output is an error, not a quiet loss.
TEST(ClosedStandardOutputResult, IsRefused) {
    ScratchFolder dir;
    writeInput(dir / "a.wav");
    const RunResult run = runWithoutStandardOutput({"denoise", dir / "a.wav", "-o", "-", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                                   Unwritable::closed);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("standard output is closed"), std::string::npos) << run.err;
}

struct LostLinesCase {
    const char* name;
    Unwritable output;
    const char* message;
};

void PrintTo(const LostLinesCase& c, std::ostream* os) { *os << c.name; }

class LostJsonLines : public ::testing::TestWithParam<LostLinesCase> {};

// JSON lines that cannot reach standard output fail the run as a result meant for it does: a
// scheduler that collects the lines must not be told that all went well when its records are lost.
// The files themselves are still cleaned.
TEST_P(LostJsonLines, AreAnErrorOfTheRun) {
    const LostLinesCase& c = GetParam();
    ScratchFolder dir;
    for (const char* name : {"a.wav", "b.wav"}) writeInput(dir / name);
    fs::create_directory(dir / "out");
    const RunResult run = runWithoutStandardOutput({"-q", "denoise", dir / "a.wav", dir / "b.wav", "--output-dir",
                                                    dir / "out", "--json", "--plugin", HUSHMARK_FAKE_PLUGIN},
                                                   c.output);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Said once, not once for every line.
    EXPECT_EQ(run.err.find("standard output"), run.err.rfind("standard output")) << run.err;
    if (c.output != Unwritable::closed) {
        for (const char* name : {"a.wav", "b.wav"}) EXPECT_EQ(readSound(dir / ("out/" + std::string(name))).frames(), 24000u);
    }
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, LostJsonLines,
    ::testing::Values(LostLinesCase{"Closed", Unwritable::closed, "standard output is closed: the JSON lines have nowhere to go"},
                      LostLinesCase{"BrokenPipe", Unwritable::brokenPipe, "standard output: cannot write the JSON lines: Broken pipe"},
                      LostLinesCase{"DiskFull", Unwritable::full, "standard output: cannot write the JSON lines: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
    const char* name;
    int signal;
    int count;     // signals sent: the second one ends the program at once
    int status;    // exit status, or -1 for "ended by the signal"
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Signals : public ::testing::TestWithParam<SignalCase> {};

// A signal in the middle of a job: the temporary files go and the input is byte for byte as it
// was, whether the program stops at its next read (one signal) or at once (two). The stand-in
// plug-in reads slowly and does not stop when its reads fail, so that the second signal finds
// the job still running.
TEST_P(Signals, LeaveNothingBehind) {
    const SignalCase& c = GetParam();
    ScratchFolder dir;
    writeInput(dir / "long.wav", 30.0);
    const auto before = snapshot(dir.path());
    RunningProgram program(HUSHMARK_PROGRAM,
                           {"denoise", dir / "long.wav", "-o", dir / "out.wav", "--residual", dir / "removed.wav",
                            "--plugin", HUSHMARK_FAKE_PLUGIN},
                           {{"HUSHMARK_FAKE_MODE", "stubborn"}});
    bool started = false;
    for (int wait = 0; wait < 30000 && !started; ++wait) {
        started = temporaryFiles(dir.path()).size() == 2;
        if (!started) ::usleep(1000);
    }
    ASSERT_TRUE(started) << "the run did not start";
    for (int k = 0; k < c.count; ++k) {
        if (k > 0) ::usleep(50000);  // two signals pending at once would be taken as one
        ::kill(program.pid(), c.signal);
    }
    const RunResult run = program.finish();
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(snapshot(dir.path()) == before) << "files were changed, added or left behind";
}

INSTANTIATE_TEST_SUITE_P(All, Signals,
                         ::testing::Values(SignalCase{"Term", SIGTERM, 1, 128 + SIGTERM},
                                           SignalCase{"Hangup", SIGHUP, 1, 128 + SIGHUP},
                                           SignalCase{"TermTwice", SIGTERM, 2, -1},
                                           SignalCase{"InterruptTwice", SIGINT, 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The demo replaces its files only with --force, and checks both before writing either.
TEST(Demo, ReplacesItsFilesOnlyWithForce) {
    ScratchFolder dir;
    fs::create_directory(dir / "demo");
    std::ofstream(dir / "demo/cleaned.wav") << "someone's file";
    const auto before = snapshot(dir.path());
    const RunResult refused = hushmark({"demo", dir / "demo", "--plugin", HUSHMARK_FAKE_PLUGIN});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("already exists (use --force"), std::string::npos) << refused.err;
    EXPECT_TRUE(snapshot(dir.path()) == before);
}

}  // namespace
}  // namespace hushmark::test
