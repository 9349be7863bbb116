// `hushmark denoise` under faults of the machine rather than of its input: a file system that
// fills up while the result is written, a disk that fails to take the data written (every
// fdatasync fails), and the process killed (SIGKILL, which no program can catch) in the middle
// of a run that replaces a file: in place, or over an older output (--force).
//
// Full file system: a 200 KB tmpfs is mounted for the test (needs root; the test is skipped with
// a message where mounting is not permitted, and CI runs as root). Every case must end with exit
// status 1, a message that names the file and says the disk is full, the input exactly as it was,
// and nothing left on the full file system but what was there before (no temporary file).
//
// Killed: the program is started on a copy of the input with --in-place (or with -o over an
// older output and --force) and killed after a fraction of the time a whole run takes, at several
// fractions. Afterwards the file is always either the untouched old file or the complete result
// of a finished run, never anything between, and the input is unchanged.
// A killed program cannot remove its temporary file: it stays beside the input as a hidden
// ".<name>.hushmark-XXXXXX" file (the program does not remove such files later, since another
// run may be writing them); the test reports what it finds, checks that a later run is not
// disturbed by it, and removes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_test_support.h"

namespace hushmark::test {
namespace {

constexpr int kRate = 48000;

// A small tmpfs mounted on a folder for the lifetime of the object.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, const char* size) : folder_(folder) {
        fs::create_directory(folder_);
        const std::string options = std::string("size=") + size + ",mode=0777";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

void writeInput(const std::string& path, double seconds, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    writeSound(path, format, 2, kRate, burstsUnderNoise(frames, 2, kRate));
}

std::vector<std::string> quick(std::vector<std::string> args) {
    for (const char* a : {"--frame-length", "24000", "--segment-length", "1024", "--segment-overlap", "256", "--quiet"}) {
        args.emplace_back(a);
    }
    return args;
}

struct FullCase {
    const char* name;
    // Files made before the run: "in.wav" (about 2 s of 16-bit stereo, 375 KB) beside the
    // full folder, or "full/in.wav" (0.6 s, 113 KB) on it; "@" stands for the scratch folder.
    bool inputOnFullFolder;
    std::vector<std::string> args;  // after "denoise"
    std::string named;              // the file the message must name
};

std::string expand(const std::string& text, const ScratchFolder& dir) {
    return !text.empty() && text[0] == '@' ? (dir.path() / text.substr(1)).string() : text;
}

const FullCase kFullCases[] = {
    {"NewFileDoesNotFit", false, {"@in.wav", "-o", "@full/out.wav"}, "@full/out.wav"},
    {"NewFileIntoFullDir", false, {"@in.wav", "--output-dir", "@full"}, "@full/in.wav"},
    {"InPlaceCopyDoesNotFit", true, {"@full/in.wav", "--in-place"}, "@full/in.wav"},
    {"ResidualDoesNotFit", false, {"@in.wav", "-o", "@out.wav", "--residual", "@full/removed.wav"}, "@full/removed.wav"},
    {"FloatOutputDoesNotFit", true, {"@full/in.wav", "-o", "@full/out.wav", "--float"}, "@full/out.wav"},
};

std::ostream& operator<<(std::ostream& out, const FullCase& c) { return out << c.name; }

class FullFileSystem : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullFileSystem, FailsCleanlyAndLeavesEveryFileAsItWas) {
    const FullCase& c = GetParam();
    ScratchFolder dir;
    SmallFileSystem full(dir / "full", "200k");
    if (!full.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs (" << full.error()
                     << "); the full-file-system cases need root and were not run";
    }
    if (c.inputOnFullFolder) {
        writeInput(dir / "full/in.wav", 0.6);
    } else {
        writeInput(dir / "in.wav", 2.0);
    }
    const auto before = snapshot(dir.path());

    std::vector<std::string> args{"denoise"};
    for (const std::string& a : c.args) args.push_back(expand(a, dir));
    const RunResult run = hushmark(quick(args));

    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(expand(c.named, dir)), std::string::npos) << c.name << ": the message names no file:\n"
                                                                      << run.err;
    EXPECT_NE(run.err.find("space"), std::string::npos) << c.name << ": the message does not say the disk is full:\n"
                                                         << run.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.name << ": files changed, or a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, FullFileSystem, ::testing::ValuesIn(kFullCases),
                         [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

// With room again, the same run succeeds: the failure came from the disk alone.
TEST(FullFileSystemRecovery, TheSameRunSucceedsOnceThereIsRoom) {
    ScratchFolder dir;
    SmallFileSystem roomy(dir / "roomy", "4m");
    if (!roomy.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (" << roomy.error() << ")";
    writeInput(dir / "roomy/in.wav", 0.6);
    const RunResult run = hushmark(quick({"denoise", dir / "roomy/in.wav", "--in-place"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readSound(dir / "roomy/in.wav").frames(), static_cast<std::size_t>(0.6 * kRate));
}

// The data written is made durable while the run goes on (fdatasync on a thread of the writer's),
// and the kernel reports a failed writeback only once, to whichever sync asks first: a failure
// there must fail the file, although the final fsync would then succeed. With every fdatasync
// failing, a run long enough to sync before its end fails, names the file and says why, and
// leaves every file as it was, in place and over an older output alike.
// The environment that preloads `library` into the program. AddressSanitizer's runtime, where the
// program links it as a shared library, insists on coming first; it is told that this preload is
// meant.
std::map<std::string, std::string> preloading(const std::string& library) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", library},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

struct SyncCase {
    const char* name;
    bool inPlace;
};

class FailedSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(FailedSync, FailsTheFileAndLeavesEveryFileAsItWas) {
    const SyncCase& c = GetParam();
    ScratchFolder dir;
    // 90 s of 16-bit stereo: 8.6 million samples, more than are written before the first sync.
    writeInput(dir / "in.wav", 90.0);
    writeInput(dir / "older.wav", 1.0);
    const auto before = snapshot(dir.path());
    const std::string target = c.inPlace ? dir / "in.wav" : dir / "older.wav";
    const RunResult run =
        hushmark(c.inPlace ? quick({"denoise", dir / "in.wav", "--in-place"})
                           : quick({"denoise", dir / "in.wav", "-o", dir / "older.wav", "--force"}),
                 preloading(FAIL_FDATASYNC_LIBRARY));
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(target), std::string::npos) << c.name << ": the message names no file:\n" << run.err;
    EXPECT_NE(run.err.find("writing to disk failed"), std::string::npos) << c.name << ":\n" << run.err;
    EXPECT_EQ(snapshot(dir.path()), before) << c.name << ": files changed, or a temporary file was left behind";
}

// A result for standard output goes through a temporary file that is never made durable: the
// failing fdatasync is not called, and the run succeeds.
TEST(FailedSyncToStandardOutput, NeedsNoSync) {
    ScratchFolder dir;
    writeInput(dir / "in.wav", 90.0);
    const RunResult run =
        runProgram(HUSHMARK_PROGRAM, quick({"denoise", dir / "in.wav", "-o", "-", "--type", "wav"}),
                   preloading(FAIL_FDATASYNC_LIBRARY));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("RIFF", 0), 0u) << "no WAV file on standard output";
    EXPECT_GE(run.out.size(), 90u * kRate * 2 * 2) << "the result came out short";
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedSync,
                         ::testing::Values(SyncCase{"InPlace", true}, SyncCase{"OverAnOlderOutput", false}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// Hidden temporary files the program left beside `file`.
std::vector<std::string> leftovers(const fs::path& folder, const std::string& file) {
    std::vector<std::string> names;
    const std::string prefix = "." + file + ".hushmark-";
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// The two ways a run replaces a file that exists: in place, and over an older output (--force).
struct KillCase {
    const char* name;
    bool inPlace;
};

class KilledRun : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledRun, LeavesTheOldFileWholeOrTheWholeResult) {
    const KillCase& c = GetParam();
    ScratchFolder dir;
    // Float samples, so the file is large enough for the run to take a while.
    writeInput(dir / "original.wav", 20.0, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::string original = readText(dir / "original.wav");
    // The file the run replaces: the input itself, or an older output (here a short other sound).
    writeInput(dir / "older.wav", 1.0);
    const std::string old = c.inPlace ? original : readText(dir / "older.wav");
    const auto command = [&](const std::string& target) {
        // Short frames and segments, with which this signal's pauses are found and cleaned, so
        // that the result differs from the old file sample by sample.
        return c.inPlace ? quick({"denoise", target, "--in-place"})
                         : quick({"denoise", dir / "original.wav", "-o", target, "--force"});
    };
    const auto reset = [&](const std::string& target) {
        fs::copy_file(c.inPlace ? dir / "original.wav" : dir / "older.wav", target, fs::copy_options::overwrite_existing);
    };

    // The complete result, and how long a whole run takes.
    reset(dir / "done.wav");
    const auto start = std::chrono::steady_clock::now();
    const RunResult whole = hushmark(command(dir / "done.wav"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(whole.status, 0) << whole.err;
    // The result as sound: its header carries a time stamp (the PEAK chunk), so two complete
    // runs differ in a few header bytes while their samples and format are the same.
    const Sound result = readSound(dir / "done.wav");
    const auto isResult = [&](const std::string& path) {
        try {
            const Sound s = readSound(path);
            return s.info.format == result.info.format && s.info.channels == result.info.channels &&
                   s.info.samplerate == result.info.samplerate && s.samples == result.samples;
        } catch (const std::exception&) {
            return false;  // not even a readable sound file
        }
    };
    ASSERT_FALSE(isResult(c.inPlace ? dir / "original.wav" : dir / "older.wav")) << "the run changed nothing";

    int keptOld = 0, finished = 0, leftBehind = 0;
    bool rerunChecked = false;
    for (const double fraction : {0.05, 0.2, 0.4, 0.6, 0.8, 0.95, 1.1}) {
        reset(dir / "work.wav");
        RunningProgram running(HUSHMARK_PROGRAM, command(dir / "work.wav"));
        std::this_thread::sleep_for(std::chrono::duration<double>(fraction * seconds));
        ::kill(running.pid(), SIGKILL);
        running.finish();

        const std::string now = readText(dir / "work.wav");
        const bool intact = now == old;
        const bool complete = !intact && isResult(dir / "work.wav");
        EXPECT_TRUE(intact || complete) << c.name << ", killed at " << fraction << " of the run: work.wav is neither "
                                        << "the old file nor the result (" << now.size() << " bytes)";
        EXPECT_EQ(readText(dir / "original.wav"), original) << c.name << ": the input changed";
        keptOld += intact ? 1 : 0;
        finished += complete ? 1 : 0;

        const std::vector<std::string> stale = leftovers(dir.path(), "work.wav");
        leftBehind += stale.empty() ? 0 : 1;
        // A stale temporary file does not disturb the next run on the same file.
        if (!stale.empty() && intact && !rerunChecked) {
            rerunChecked = true;
            const RunResult again = hushmark(command(dir / "work.wav"));
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(isResult(dir / "work.wav")) << c.name << ": the run after a kill gave another result";
        }
        for (const std::string& name : leftovers(dir.path(), "work.wav")) fs::remove(dir.path() / name);
    }
    std::printf("[ killed   ] %s: whole run %.2f s; of 7 kills: old file kept %d, result complete %d, "
                "temporary file left by %d\n",
                c.name, seconds, keptOld, finished, leftBehind);
    EXPECT_GT(keptOld, 0) << "no kill landed before the result was in place: the test killed nothing mid-run";
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledRun, ::testing::Values(KillCase{"InPlace", true}, KillCase{"ForcedOverOutput", false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hushmark::test
