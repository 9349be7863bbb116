// Exhausted memory at every allocation of the entry point and of whole offline jobs, through the
// built plug-in library as a host loads it.
//
// This program replaces every form of the global operator new and delete (it exports them, so
// the dlopen'ed library's allocations come here too). While a test arms it, it numbers the
// allocations made outside the in-memory host's callback and either fails one of them (throws
// std::bad_alloc at allocation i) or fails every one from i on (so that a clean-up path that
// itself allocates is tried as well). Each armed allocation carries a mark in a small header, so
// the test knows exactly how many of them are still alive when the call returns: the leak check
// holds without LeakSanitizer, and the sanitizer build checks the same again.
//
// For every allocation index, in both modes: the entry answers null; a run answers false, has
// written nothing (the source of an in-place job keeps its samples), leaves no allocation of its
// own alive, and leaves the effect able to run the same job again with the reference output.
// The runs go single-threaded and with a pool of workers: there the allocations of the worker
// threads (their start among them) are numbered too, in whatever order the threads make them,
// so a run may also make fewer than the reference run did and then succeed; every failure
// must end it cleanly, with every thread joined (a hang would stop the test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/vst2_abi.h"
#include "tests/plugin/memory_host.h"
#include "tests/plugin/offline_reference.h"

namespace {

// Atomic: the plug-in's worker threads allocate too.
struct Arming {
    std::atomic<bool> armed{false};
    std::atomic<bool> persistent{false};  // fail every allocation from failAt on, not only failAt
    std::atomic<long> failAt{-1};         // -1: count only
    std::atomic<long> seen{0};            // allocations numbered so far
    std::atomic<long> live{0};            // numbered allocations not yet released

    void arm(bool on, bool failAll, long at) {
        armed = false;
        persistent = failAll;
        failAt = at;
        seen = 0;
        live = 0;
        armed = on;
    }
};

Arming& arming() {
    static Arming state;
    return state;
}

// Every block starts with this header; the payload follows at kHeader bytes, which keeps the
// alignment malloc gives (16 on x86_64).
constexpr std::size_t kHeader = 16;
constexpr std::uint64_t kCounted = 0x636f756e74656421ull;  // "counted!"
constexpr std::uint64_t kPlain = 0x706c61696e626c6bull;    // "plainblk"

void* allocate(std::size_t size, bool mayThrow) {
    Arming& a = arming();
    bool counted = false;
    if (a.armed && hushmark::testing::MemoryHost::callDepth() == 0) {
        const long index = a.seen++;
        if (index == a.failAt || (a.persistent && a.failAt >= 0 && index > a.failAt)) {
            if (mayThrow) throw std::bad_alloc();
            return nullptr;
        }
        counted = true;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
        if (mayThrow) throw std::bad_alloc();
        return nullptr;
    }
    const std::uint64_t mark = counted ? kCounted : kPlain;
    std::memcpy(block, &mark, sizeof mark);
    if (counted) ++a.live;
    return block + kHeader;
}

void release(void* payload) noexcept {
    if (payload == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(payload) - kHeader;
    std::uint64_t mark = 0;
    std::memcpy(&mark, block, sizeof mark);
    if (mark == kCounted) --arming().live;
    std::free(block);
}

// Over-aligned requests are rare (none in this code base); they are served and counted alike.
void* allocateAligned(std::size_t size, std::align_val_t alignment, bool mayThrow) {
    const auto align = static_cast<std::size_t>(alignment);
    if (align <= kHeader) return allocate(size, mayThrow);
    // Room for the alignment slack and the original block's address just below the payload.
    void* raw = allocate(size + align + sizeof(void*), mayThrow);
    if (raw == nullptr) return nullptr;
    auto address = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    address = (address + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    reinterpret_cast<void**>(address)[-1] = raw;
    return reinterpret_cast<void*>(address);
}

void releaseAligned(void* payload, std::align_val_t alignment) noexcept {
    if (payload == nullptr) return;
    if (static_cast<std::size_t>(alignment) <= kHeader) {
        release(payload);
        return;
    }
    release(static_cast<void**>(payload)[-1]);
}

}  // namespace

// Every replaceable form, so that no library's own operator new is linked in beside these.
void* operator new(std::size_t size) { return allocate(size, true); }
void* operator new[](std::size_t size) { return allocate(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, false); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a, true); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a, true); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a, false);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(size, a, false);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { releaseAligned(p, a); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { releaseAligned(p, a); }

namespace {

using hushmark::testing::MemoryHost;
using hushmark::testing::PluginLibrary;

// Arms the counter for the lifetime of the object.
class Armed {
public:
    Armed(long failAt, bool persistent) {
        Arming& a = arming();
        a.arm(true, persistent, failAt);
    }
    ~Armed() { arming().armed = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

PluginLibrary& library() {
    static PluginLibrary loaded(HUSHMARK_PLUGIN_PATH);
    return loaded;
}

struct JobShape {
    const char* name;
    std::int32_t threads;  // 1: the single-threaded run
    bool replaceMode;
    std::int32_t channels;
    std::int64_t length;
    float frameLength, segmentLength, segmentOverlap;
    std::int32_t readBlock, writeBlock;
    double selectionStart, selectionLength;  // selectionLength < 0: the whole file
};

std::ostream& operator<<(std::ostream& out, const JobShape& shape) { return out << shape.name; }

// Small jobs that still take every road: several frames, deferred frames handed back (the first
// frames of channel 0 are loud speech-like bursts only), stereo, in place, a selection.
const JobShape kShapes[] = {
    {"NewFileStereo", 1, false, 2, 7000, 2500.0f, 256.0f, 64.0f, 700, 900, 0.0, -1.0},
    {"InPlaceMono", 1, true, 1, 5000, 2000.0f, 128.0f, 32.0f, 512, 1000, 0.0, -1.0},
    {"InPlaceSelection", 1, true, 2, 6000, 1800.0f, 200.0f, 50.0f, 333, 4096, 1000.0, 4000.0},
    {"NewFileStereoFourThreads", 4, false, 2, 7000, 2500.0f, 256.0f, 64.0f, 700, 900, 0.0, -1.0},
    {"InPlaceMonoThreeThreads", 3, true, 1, 5000, 1200.0f, 128.0f, 32.0f, 512, 1000, 0.0, -1.0},
    {"InPlaceSelectionEightThreads", 8, true, 2, 6000, 1800.0f, 200.0f, 50.0f, 333, 4096, 1000.0, 4000.0},
};

std::vector<std::vector<float>> makeSource(const JobShape& shape) {
    const auto length = static_cast<std::int32_t>(shape.length);
    std::vector<std::vector<float>> channels;
    channels.push_back(hushmark::testing::speechLike(length, 1024, 0.01f, 3));
    for (std::int32_t ch = 1; ch < shape.channels; ++ch) {
        // Steady noise first (frames without a noise-only segment, deferred), bursts after.
        std::vector<float> channel = hushmark::testing::steadyNoise(3000, 0.1f, static_cast<unsigned>(4 + ch));
        const std::vector<float> rest = hushmark::testing::speechLike(length - 3000, 700, 0.01f, 9);
        channel.insert(channel.end(), rest.begin(), rest.end());
        channels.push_back(std::move(channel));
    }
    return channels;
}

// A host with the job set up (effect created, parameters set, notified, tasks prepared), the
// allocation counter not yet armed.
std::unique_ptr<MemoryHost> prepareJob(const JobShape& shape) {
    auto host = std::make_unique<MemoryHost>(makeSource(shape), 48000.0);
    if (host->create(library().entry()) == nullptr) return nullptr;
    host->dispatch(effOpen);
    host->setParameter(1, shape.frameLength);
    host->setParameter(2, shape.segmentLength);
    host->setParameter(3, shape.segmentOverlap);
    host->setParameter(4, shape.replaceMode ? 1.0f : 0.0f);
    host->replaceMode = shape.replaceMode;
    host->readBlock = shape.readBlock;
    host->writeBlock = shape.writeBlock;
    host->selectionStart = shape.selectionStart;
    host->selectionLength = shape.selectionLength;
    if (!host->setRunOptions(0, shape.threads)) return nullptr;
    host->notify();
    host->makeTasks();
    host->prepare();
    return host;
}

class AllocationFailureTest : public ::testing::TestWithParam<JobShape> {};

TEST(AllocationFailureEntry, EveryFailedAllocationOfTheEntryGivesNull) {
    ASSERT_NE(library().entry(), nullptr) << HUSHMARK_PLUGIN_PATH;
    long allocations = 0;
    {
        MemoryHost host(std::vector<std::vector<float>>{}, 48000.0);
        Armed counting(-1, false);
        ASSERT_NE(host.create(library().entry()), nullptr);
        allocations = arming().seen;
        arming().armed = false;
        host.close();
    }
    ASSERT_GT(allocations, 0);
    std::printf("[ counted  ] the entry makes %ld allocations\n", allocations);
    for (const bool persistent : {false, true}) {
        for (long n = 0; n < allocations; ++n) {
            MemoryHost host(std::vector<std::vector<float>>{}, 48000.0);
            AEffect* effect = nullptr;
            long live = 0;
            {
                Armed failing(n, persistent);
                effect = host.create(library().entry());
                live = arming().live;
            }
            EXPECT_EQ(effect, nullptr) << "allocation " << n << " of " << allocations
                                       << (persistent ? " and all after it" : "");
            EXPECT_EQ(live, 0) << "allocations left alive when allocation " << n << " failed";
            if (effect != nullptr) host.close();
        }
    }
}

TEST_P(AllocationFailureTest, EveryFailedAllocationEndsTheRunCleanly) {
    const JobShape& shape = GetParam();
    ASSERT_NE(library().entry(), nullptr) << HUSHMARK_PLUGIN_PATH;

    // The reference: the job without failures, counting the run's allocations.
    std::vector<std::vector<float>> expected;
    long allocations = 0;
    {
        auto host = prepareJob(shape);
        ASSERT_NE(host, nullptr);
        bool ok = false;
        long live = 0;
        {
            Armed counting(-1, false);
            ok = host->run();
            allocations = arming().seen;
            // The effect keeps the run's analysis for its host until the next run or its close.
            host->close();
            live = arming().live;
        }
        ASSERT_TRUE(ok) << shape.name;
        ASSERT_FALSE(host->writes.empty());
        EXPECT_EQ(live, 0) << "a successful run left allocations alive after the effect's close";
        expected = host->output();
    }
    ASSERT_GT(allocations, 10) << shape.name;
    std::printf("[ counted  ] %s: the run makes %ld allocations\n", shape.name, allocations);
    const std::vector<std::vector<float>> source = makeSource(shape);

    for (const bool persistent : {false, true}) {
        // One effect for the whole series, as a host keeps it: each failure must leave it whole.
        auto host = prepareJob(shape);
        ASSERT_NE(host, nullptr);
        for (long n = 0; n < allocations; ++n) {
            const std::string where = std::string(shape.name) + ": allocation " + std::to_string(n) + " of " +
                                      std::to_string(allocations) + (persistent ? " and all after it" : "");
            host->reads.clear();
            host->writes.clear();
            bool ok = true;
            long live = 0;
            long seen = 0;
            {
                Armed failing(n, persistent);
                ok = host->run();
                live = arming().live;
                seen = arming().seen;
            }
            if (ok && shape.threads > 1 && seen <= n) {
                // The workers made fewer allocations this time, and the one to fail never came.
                EXPECT_EQ(host->output(), expected) << where << ": a run that succeeded wrote other samples";
                // The effect keeps that run's analysis (in storage the next runs reuse); an
                // unarmed run that fails releases it, so that no armed run counts its release.
                host->readFault = hushmark::testing::ReadFault::answerFalse;
                host->readFaultAt = 0;
                EXPECT_FALSE(host->run()) << where;
                host->readFault = hushmark::testing::ReadFault::none;
                continue;
            }
            EXPECT_FALSE(ok) << where;
            EXPECT_EQ(live, 0) << where << ": allocations of the run left alive";
            // The run writes each stretch as soon as it is final, so a failure may come after
            // some writes: they are then a run of whole blocks from the start, each with the
            // samples the whole job writes there, and nothing else of the output is touched.
            const auto base = static_cast<std::int64_t>(shape.replaceMode ? shape.selectionStart : 0);
            std::int64_t end = 0;
            std::int64_t blockStart = -1;
            for (const auto& write : host->writes) {
                const auto at = static_cast<std::int64_t>(write.position) - base;
                if (at == blockStart) continue;  // the block again, for the next channel
                EXPECT_EQ(at, end) << where << ": writes out of order";
                blockStart = at;
                end = at + write.count;
            }
            for (std::size_t ch = 0; ch < source.size(); ++ch) {
                std::vector<float> want = shape.replaceMode ? source[ch] : std::vector<float>();
                want.resize(std::max(want.size(), static_cast<std::size_t>(base + end)));
                std::copy_n(expected[ch].begin() + base, end, want.begin() + base);
                EXPECT_EQ(host->output()[ch], want) << where << ": channel " << ch << " holds other samples";
            }
            if (::testing::Test::HasFailure()) return;  // one broken index tells enough
        }
        // The effect that saw every failure still runs the job as before.
        host->reads.clear();
        host->writes.clear();
        ASSERT_TRUE(host->run()) << shape.name;
        EXPECT_EQ(host->output(), expected) << shape.name;
        host->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, AllocationFailureTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<JobShape>& info) { return std::string(info.param.name); });

// The run's steady state allocates nothing per frame: a job twice as long (twice the frames,
// the same kinds of frame) makes exactly as many allocations. Stereo, noise from the first frame
// on in both channels, and a job whose frames all wait and are read again at the end.
TEST(AllocationCount, SteadyStateAllocatesNothingPerFrame) {
    ASSERT_NE(library().entry(), nullptr) << HUSHMARK_PLUGIN_PATH;
    for (const bool waiting : {false, true}) {
        long counts[2] = {0, 0};
        for (const int doubled : {0, 1}) {
            const std::int32_t length = (doubled + 1) * 20 * (2000 - 960);
            std::vector<std::vector<float>> source;
            for (unsigned ch = 0; ch < 2; ++ch) {
                source.push_back(waiting ? hushmark::testing::steadyNoise(length, 0.1f, 30 + ch)
                                         : hushmark::testing::speechLike(length, 300, 0.01f, 30 + ch));
            }
            MemoryHost host(source, 48000.0);
            ASSERT_NE(host.create(library().entry()), nullptr);
            host.setParameter(1, 2000.0f);
            host.setParameter(2, 256.0f);
            host.setParameter(3, 64.0f);
            host.readBlock = 700;
            host.writeBlock = 900;
            host.maxReads = 1'000'000;
            // The single-threaded run: with workers, which thread first meets a frame of the
            // largest size (and so grows its buffers) varies from run to run.
            ASSERT_TRUE(host.setRunOptions(0, 1));
            host.notify();
            host.makeTasks();
            host.prepare();
            bool ok = false;
            {
                Armed counting(-1, false);
                ok = host.run();
                counts[doubled] = arming().seen;
            }
            EXPECT_TRUE(ok);
            host.close();
        }
        EXPECT_EQ(counts[1], counts[0]) << (waiting ? "every frame waits" : "noise from the start") << ": "
                                        << counts[0] << " allocations for 20 frames, " << counts[1] << " for 40";
    }
}

}  // namespace
