// The offline run on worker threads against the single-threaded run, through the built plug-in
// as a host loads it: for every thread count the same samples, the same write calls and the same
// analysis record, byte for byte; and no thread is left once the run has returned.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/vendor_records.h"
#include "tests/plugin/memory_host.h"
#include "tests/plugin/offline_reference.h"

namespace {

using hushmark::testing::MemoryHost;
using hushmark::testing::PluginLibrary;
using hushmark::testing::speechLike;
using hushmark::testing::steadyNoise;

using Channels = std::vector<std::vector<float>>;

constexpr std::int32_t kShared = 960;
constexpr std::int32_t kFrame = 4000;

// The kinds of channel the run treats differently.
enum class Kind {
    speech,       // noise-only passages from the first frame on
    silent,       // zeros: no frame ever finds noise, every frame waits and comes out as it went in
    waitsThree,   // steady noise over the first three frames: they wait and are handed back cleaned
    lastFrame,    // steady noise but in the last frame: the profile comes last, the others stay as they were
    steady,       // steady noise throughout: every frame waits
};

std::vector<float> channelOf(Kind kind, std::int32_t length, unsigned seed) {
    const std::int32_t step = kFrame - kShared;
    std::vector<float> samples = speechLike(length, 1024, 0.01f, seed);
    const auto steadyOver = [&](std::int32_t end) {
        const std::vector<float> steady = steadyNoise(end, 0.02f, seed + 100);
        std::copy(steady.begin(), steady.end(), samples.begin());
    };
    switch (kind) {
        case Kind::speech: break;
        case Kind::silent: samples.assign(samples.size(), 0.0f); break;
        case Kind::waitsThree: steadyOver(3 * step + kShared); break;
        case Kind::lastFrame: {
            const std::int32_t frames = 1 + (length - kFrame + step - 1) / step;
            steadyOver((frames - 1) * step + kShared);
            break;
        }
        case Kind::steady: steadyOver(length); break;
    }
    return samples;
}

struct ThreadedCase {
    const char* name;
    std::vector<Kind> channels;
    std::int32_t length;
    float frameLength;
    std::int32_t readBlock, writeBlock;
    bool replace;
    double selectionStart, selectionLength;  // length < 0: the whole file
    std::uint32_t flags;                     // run options
};

std::ostream& operator<<(std::ostream& out, const ThreadedCase& c) { return out << c.name; }

// A job's observable result: the output, every write call, every channel's analysis record.
struct Outcome {
    bool ok = false;
    Channels output;
    std::vector<std::pair<double, std::int32_t>> writes;
    std::vector<std::vector<unsigned char>> records;
    std::int32_t protocolErrors = 0;
    bool readAfterWrite = false;  // a read covered a position written before it
};

std::vector<unsigned char> analysisRecord(MemoryHost& host, std::int32_t channel) {
    ZelAnalysisHeader header{};
    header.size = sizeof header;
    host.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, &header);
    std::vector<unsigned char> record(static_cast<std::size_t>(header.requiredSize), 0);
    if (record.size() < sizeof header) return {};
    const std::uint64_t size = record.size();
    std::memcpy(record.data(), &size, sizeof size);
    if (host.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, record.data()) != 1) return {};
    return record;
}

std::size_t threadsInProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The threads of the process once those that have been joined are gone: a joined thread's
// entry may stay in /proc a moment after pthread_join has returned, so this looks again (a
// bounded number of times) while there are more than `expected`.
std::size_t threadsAfterRun(std::size_t expected) {
    std::size_t count = threadsInProcess();
    for (int attempt = 0; attempt < 1000 && count > expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadsInProcess();
    }
    return count;
}

class ThreadedRunTest : public ::testing::TestWithParam<ThreadedCase> {
protected:
    Outcome runWith(std::int32_t threads) {
        const ThreadedCase& c = GetParam();
        Channels input;
        unsigned seed = 40;
        for (const Kind kind : c.channels) input.push_back(channelOf(kind, c.length, seed++));
        MemoryHost host(std::move(input), 48000.0);
        Outcome outcome;
        if (host.create(library.entry()) == nullptr) return outcome;
        host.maxReads = 1'000'000;
        host.setParameter(1, c.frameLength);
        host.setParameter(2, 512.0f);
        host.setParameter(3, 128.0f);
        host.setParameter(4, c.replace ? 1.0f : 0.0f);
        host.replaceMode = c.replace;
        host.readBlock = c.readBlock;
        host.writeBlock = c.writeBlock;
        host.selectionStart = c.selectionStart;
        host.selectionLength = c.selectionLength;
        EXPECT_TRUE(host.setRunOptions(c.flags, threads));
        const double base = c.replace ? c.selectionStart : 0.0;
        double writtenEnd = base;
        host.beforeRead = [&](std::int32_t call) {
            const auto& read = host.reads[static_cast<std::size_t>(call)];
            // In replace mode the output lies over the source: no read may meet it.
            if (c.replace && read.position < writtenEnd) outcome.readAfterWrite = true;
        };
        host.sink = [&](std::int32_t, std::int64_t position, std::span<const float> block) {
            writtenEnd = std::max(writtenEnd, static_cast<double>(position) + static_cast<double>(block.size()));
        };
        outcome.ok = host.runJob();
        outcome.output = host.output();
        for (const auto& write : host.writes) outcome.writes.emplace_back(write.position, write.count);
        for (std::int32_t ch = 0; ch < host.channelCount(); ++ch) outcome.records.push_back(analysisRecord(host, ch));
        outcome.protocolErrors = host.protocolErrors;
        host.close();
        return outcome;
    }

    PluginLibrary library{HUSHMARK_PLUGIN_PATH};
};

// 0 is the effect's own choice: the machine's cores.
TEST_P(ThreadedRunTest, EveryThreadCountGivesTheSingleThreadedResult) {
    const ThreadedCase& c = GetParam();
    const Outcome single = runWith(1);
    ASSERT_TRUE(single.ok) << c.name;
    EXPECT_FALSE(single.readAfterWrite) << c.name << ": a read met a written position";
    ASSERT_FALSE(single.records.empty());
    for (const auto& record : single.records) ASSERT_FALSE(record.empty()) << c.name << ": no analysis record";
    for (const std::int32_t threads : {2, 3, 8, 0}) {
        const std::string where = std::string(c.name) + " with " + std::to_string(threads) + " threads";
        const std::size_t threadsBefore = threadsInProcess();
        const Outcome outcome = runWith(threads);
        EXPECT_EQ(threadsAfterRun(threadsBefore), threadsBefore) << where << ": threads outlived the run";
        ASSERT_TRUE(outcome.ok) << where;
        EXPECT_EQ(outcome.protocolErrors, 0) << where;
        EXPECT_FALSE(outcome.readAfterWrite) << where << ": a read met a written position";
        ASSERT_EQ(outcome.output.size(), single.output.size()) << where;
        for (std::size_t ch = 0; ch < single.output.size(); ++ch) {
            ASSERT_EQ(outcome.output[ch].size(), single.output[ch].size()) << where << ", channel " << ch;
            for (std::size_t q = 0; q < single.output[ch].size(); ++q) {
                // Bit for bit: the same operations on the same values, whichever thread made them.
                ASSERT_EQ(std::memcmp(&outcome.output[ch][q], &single.output[ch][q], sizeof(float)), 0)
                    << where << ", channel " << ch << ", sample " << q << ": " << outcome.output[ch][q] << " against "
                    << single.output[ch][q];
            }
        }
        EXPECT_EQ(outcome.writes, single.writes) << where << ": other write calls";
        for (std::size_t ch = 0; ch < single.records.size(); ++ch) {
            const auto& a = outcome.records[ch];
            const auto& b = single.records[ch];
            std::size_t first = 0;
            while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
            EXPECT_TRUE(a == b) << where << ": channel " << ch << "'s analysis record differs from byte " << first
                                << " on (" << a.size() << " and " << b.size() << " bytes)";
        }
    }
}

const std::int32_t kLong = 1 + 11 * (kFrame - kShared) + kFrame - 1;  // twelve frames, the last one full

INSTANTIATE_TEST_SUITE_P(
    Jobs, ThreadedRunTest,
    ::testing::Values(
        ThreadedCase{"MonoNoiseFromTheStart", {Kind::speech}, 40000, kFrame, 8192, 8192, false, 0.0, -1.0, 0},
        ThreadedCase{"StereoRightWaitsThreeFrames", {Kind::speech, Kind::waitsThree}, kLong, kFrame, 937, 2500, false,
                     0.0, -1.0, 0},
        ThreadedCase{"SixChannels",
                     {Kind::speech, Kind::silent, Kind::waitsThree, Kind::lastFrame, Kind::speech, Kind::steady},
                     kLong, kFrame, 1000, 3000, false, 0.0, -1.0, ZEL_RUN_KEEP_MARGINS},
        ThreadedCase{"ReplaceModeSelection", {Kind::waitsThree, Kind::speech}, kLong, kFrame, 700, 900, true, 3000.0,
                     30000.0, 0},
        ThreadedCase{"OneFrameLongerThanTheJob", {Kind::speech, Kind::silent}, 9000, 20000.0f, 4096, 4096, false, 0.0,
                     -1.0, 0},
        ThreadedCase{"FramesShorterThanTwiceTheSharedSamples", {Kind::waitsThree, Kind::speech}, 20000, 1200.0f, 500,
                     700, true, 0.0, -1.0, 0},
        ThreadedCase{"AnalyseOnly",
                     {Kind::speech, Kind::waitsThree, Kind::lastFrame, Kind::steady},
                     kLong, kFrame, 8192, 8192, false, 0.0, -1.0, ZEL_RUN_ANALYSE_ONLY | ZEL_RUN_KEEP_MARGINS}),
    [](const ::testing::TestParamInfo<ThreadedCase>& info) { return std::string(info.param.name); });

// The frames and segments of the jobs below: frames of kFrame samples, short segments.
void useShortFrames(MemoryHost& host) {
    host.maxReads = 1'000'000;
    host.setParameter(1, static_cast<float>(kFrame));
    host.setParameter(2, 512.0f);
    host.setParameter(3, 128.0f);
}

// A run that fails (here the host fails the third read) ends with every thread joined too, and
// the effect runs the job again afterwards.
TEST(ThreadedRunFailure, FailedReadJoinsEveryThreadAndTheNextRunWorks) {
    PluginLibrary library{HUSHMARK_PLUGIN_PATH};
    const Channels input = {channelOf(Kind::speech, kLong, 1), channelOf(Kind::waitsThree, kLong, 2)};
    MemoryHost host(input, 48000.0);
    ASSERT_NE(host.create(library.entry()), nullptr);
    useShortFrames(host);
    host.readBlock = 1000;
    ASSERT_TRUE(host.setRunOptions(0, 4));
    const std::size_t before = threadsInProcess();
    for (const std::int32_t failAt : {2, 20, 50}) {
        host.readFault = hushmark::testing::ReadFault::answerFalse;
        host.readFaultAt = failAt;
        host.reads.clear();
        host.writes.clear();
        EXPECT_FALSE(host.runJob()) << "read " << failAt;
        EXPECT_EQ(threadsAfterRun(before), before) << "read " << failAt << ": threads outlived the run";
    }
    host.readFault = hushmark::testing::ReadFault::none;
    host.reads.clear();
    host.writes.clear();
    ASSERT_TRUE(host.runJob());
    const Channels first = host.output();
    ASSERT_TRUE(host.setRunOptions(0, 1));
    ASSERT_TRUE(host.runJob());
    EXPECT_EQ(host.output(), first);
    host.close();
}

// Left to choose, the effect starts a thread per core the process may run on, not per core of
// the machine: confined to two cores (as taskset or a container's cpuset would), a run that has
// frames for many threads starts one worker beside the calling thread.
TEST(ThreadedRunDefault, ThreadsFollowTheCoresTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs three cores or more";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    PluginLibrary library{HUSHMARK_PLUGIN_PATH};
    // The most threads alive at once while a job with 24 frames runs (checked at every read).
    const auto peakWorkers = [&library] {
        const Channels input = {channelOf(Kind::speech, kLong, 1), channelOf(Kind::speech, kLong, 2)};
        MemoryHost host(input, 48000.0);
        EXPECT_NE(host.create(library.entry()), nullptr);
        useShortFrames(host);
        host.readBlock = 500;
        EXPECT_TRUE(host.setRunOptions(0, 0));
        const std::size_t before = threadsInProcess();
        std::size_t peak = before;
        host.beforeRead = [&](std::int32_t) { peak = std::max(peak, threadsInProcess()); };
        EXPECT_TRUE(host.runJob());
        host.close();
        return peak - before;
    };
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const std::size_t confined = peakWorkers();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_LE(confined, 1u) << "workers started on two cores";
    // The same job on every core does start more.
    EXPECT_GT(peakWorkers(), 1u) << "workers started on " << CPU_COUNT(&all) << " cores";
}

}  // namespace
