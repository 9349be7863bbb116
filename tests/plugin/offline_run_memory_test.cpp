// Exhausted memory in the offline run: every allocation the run makes is failed in turn. The run
// must answer false, let no exception out through the dispatcher, write nothing but whole blocks
// of its true output from the start (it writes each stretch once it is final), and leave the
// effect fit for the next run; with the sanitizer build, nothing may leak.
//
// This file replaces the global operator new of the plug-in test program with one that can be
// told to fail its n-th allocation. It counts only while a test arms it, and never while the
// in-memory host's callback runs, so the host's own records are spared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "plugin/denoise_effect.h"
#include "tests/plugin/memory_host.h"
#include "tests/plugin/offline_reference.h"

namespace {

struct AllocationFailure {
    bool armed = false;
    long failAt = -1;  // the allocation (0-based, counted while armed) that throws; -1: none
    long seen = 0;
    std::size_t bytes = 0;  // asked for while armed, in all
};

AllocationFailure& allocationFailure() {
    static AllocationFailure state;
    return state;
}

void* allocate(std::size_t size) {
    AllocationFailure& f = allocationFailure();
    if (f.armed && hushmark::testing::MemoryHost::callDepth() == 0) {
        if (f.seen++ == f.failAt) throw std::bad_alloc();
        f.bytes += size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hushmark::testing::MemoryHost;

class OfflineRunMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<MemoryHost>(
            std::vector<std::vector<float>>{hushmark::testing::speechLike(9000, 1024, 0.01f, 1),
                                            hushmark::testing::steadyNoise(9000, 0.2f, 2)},
            48000.0);
        // Created directly, so that this program's operator new serves the plug-in as well.
        auto* effect = new DenoiseEffect(&MemoryHost::callback);
        host->attach(effect->getAeffect());
        // The single-threaded run, whose allocations come in one order (the fault test of the
        // plug-in library covers the worker threads).
        host->setRunOptions(0, 1);
        host->setParameter(1, 4000.0f);
        host->setParameter(2, 512.0f);
        host->setParameter(3, 128.0f);
        host->readBlock = 1000;
        host->writeBlock = 4096;
        host->notify();
        host->makeTasks();
        host->prepare();
    }
    void TearDown() override { host->close(); }

    // One run with the given allocation failing; answers the run's answer.
    bool runFailingAt(long failAt) {
        host->reads.clear();
        host->writes.clear();
        AllocationFailure& f = allocationFailure();
        f = AllocationFailure{true, failAt, 0};
        const bool ok = host->run();
        f.armed = false;
        return ok;
    }

    std::unique_ptr<MemoryHost> host;
};

TEST_F(OfflineRunMemoryTest, EveryFailedAllocationEndsTheRunCleanly) {
    ASSERT_TRUE(runFailingAt(-1));
    const std::vector<std::vector<float>> expected = host->output();
    const long allocations = allocationFailure().seen;
    ASSERT_GT(allocations, 10);
    for (long n = 0; n < allocations; ++n) {
        EXPECT_FALSE(runFailingAt(n)) << "allocation " << n << " of " << allocations;
        const auto& output = host->output();
        for (std::size_t ch = 0; ch < expected.size(); ++ch) {
            const std::vector<float> prefix(expected[ch].begin(),
                                            expected[ch].begin() + static_cast<std::ptrdiff_t>(output[ch].size()));
            EXPECT_EQ(output[ch], prefix) << "allocation " << n << ", channel " << ch;
        }
        for (std::size_t i = 1; i < host->writes.size(); ++i) {
            const auto& before = host->writes[i - 1];
            const auto& write = host->writes[i];
            EXPECT_TRUE(write.position == before.position || write.position == before.position + before.count)
                << "allocation " << n << ": write " << i << " out of order";
        }
    }
    // The effect is unharmed: the next run gives the same output as the first.
    ASSERT_TRUE(runFailingAt(-1));
    EXPECT_EQ(host->output(), expected);
}

// Frames far larger than any machine's memory (segments of 65536 samples a sample apart over a
// 10-second frame: about 1.5 MB of spectra for each of its samples, 650 GB in all) are refused
// before the run asks for any of them. Asked for, they would be granted piece by piece and filled
// until the system ended the host.
TEST(OfflineRunMemory, FramesBeyondTheAvailableMemoryAreRefusedBeforeAnyIsAsked) {
    MemoryHost host({hushmark::testing::steadyNoise(480000, 0.2f, 3)}, 48000.0);
    auto* effect = new DenoiseEffect(&MemoryHost::callback);
    host.attach(effect->getAeffect());
    host.setParameter(1, 480000.0f);
    host.setParameter(2, 65536.0f);
    host.setParameter(3, 65535.0f);
    host.notify();
    host.makeTasks();
    host.prepare();
    AllocationFailure& f = allocationFailure();
    f = AllocationFailure{true, -1, 0};
    const bool ok = host.run();
    f.armed = false;
    EXPECT_FALSE(ok);
    EXPECT_STREQ(host.sourceTask().outputText, "Hushmark: not enough memory for this file");
    EXPECT_TRUE(host.writes.empty());
    // Not even one segment's spectra (a transform of 2^17 floats) was asked for.
    EXPECT_LT(f.bytes, (std::size_t{1} << 17) * sizeof(float));
    host.close();
}

}  // namespace
