// The output queue of a channel: samples come out in the order they went in, whether its chunks
// stay in memory, go to the temporary file past the memory's share, or stay in memory because no
// temporary file can be made; and the memory it holds stays within its share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plugin/channel_run.h"
#include "plugin/spill_file.h"

namespace {

using hushmark::OutputQueue;
using hushmark::SpillFile;

// TMPDIR set for the scope of a test, and put back after it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", value, 1);
    }
    ~TemporaryFolder() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

// Sample i of the stream: exact in a float for every i below 2^24, and different from its
// neighbours, so that a chunk out of place or a sample lost shows.
float sampleAt(std::size_t i) { return static_cast<float>(i % (1u << 24)) - 8388608.0f; }

struct QueueCase {
    const char* name;
    std::size_t memoryChunks;
    const char* temporaryFolder;  // TMPDIR for the case
    bool spills;                  // the file can be made, and the stream outgrows the share
};

class OutputQueueTest : public ::testing::TestWithParam<QueueCase> {};

// Pushes and pops of uneven sizes (a frame's worth in, a write block out), the queue growing to
// several times its memory share, then drained, then grown again: the file is used again after it
// was emptied.
TEST_P(OutputQueueTest, SamplesComeOutInOrder) {
    const QueueCase& c = GetParam();
    TemporaryFolder folder(c.temporaryFolder);
    OutputQueue queue(c.memoryChunks);
    constexpr std::size_t kChunk = OutputQueue::kChunk;
    std::size_t pushed = 0;
    std::size_t popped = 0;
    std::size_t mostInMemory = 0;
    std::size_t mostSpilled = 0;
    const auto push = [&](std::size_t n) {
        std::vector<float> samples(n);
        for (std::size_t k = 0; k < n; ++k) samples[k] = sampleAt(pushed + k);
        queue.push(samples);
        pushed += n;
        mostInMemory = std::max(mostInMemory, queue.chunksInMemory());
        mostSpilled = std::max(mostSpilled, queue.chunksSpilled());
    };
    const auto pop = [&](std::size_t n) {
        std::vector<float> out(n);
        queue.pop(out);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_EQ(out[k], sampleAt(popped + k)) << c.name << ": sample " << popped + k;
        }
        popped += n;
        mostInMemory = std::max(mostInMemory, queue.chunksInMemory());
        EXPECT_EQ(queue.begin(), static_cast<std::int64_t>(popped));
        EXPECT_EQ(queue.end(), static_cast<std::int64_t>(pushed));
    };
    const std::size_t grown = 5 * c.memoryChunks * kChunk;
    for (int round = 0; round < 2; ++round) {
        while (pushed - popped < grown) push(kChunk + 4001);
        while (pushed - popped > 3000) pop(3000);
        ASSERT_NO_FATAL_FAILURE(pop(pushed - popped)) << c.name;
        EXPECT_EQ(queue.chunksSpilled(), 0u) << c.name;
    }
    if (c.spills) {
        EXPECT_GT(mostSpilled, 0u) << c.name << ": nothing went to the file";
        // Its share, and the chunk read back from the file while it is written out.
        EXPECT_LE(mostInMemory, c.memoryChunks + 1) << c.name;
    } else {
        EXPECT_EQ(mostSpilled, 0u) << c.name;
        EXPECT_GE(mostInMemory, grown / kChunk) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Spilling, OutputQueueTest,
                         ::testing::Values(QueueCase{"SmallShare", 2, "/tmp", true},
                                           QueueCase{"LargerShare", 9, "/tmp", true},
                                           QueueCase{"NoTemporaryFolder", 2, "/nonexistent-hushmark-folder", false},
                                           QueueCase{"RelativeFolderIsNotUsed", 2, "relative", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file itself: what is written at an offset reads back from it; a read where nothing was
// written, or before any file was made, fails instead of giving samples.
TEST(SpillFileTest, ReadsBackWhatWasWrittenAndFailsBeyond) {
    SpillFile file;
    std::vector<float> out(4);
    EXPECT_FALSE(file.read(0, out.data(), out.size())) << "no file yet";
    const std::vector<float> first = {1.0f, -2.5f, 3.25f, 0.0f};
    const std::vector<float> second = {-0.0f, 7.0f, 1e-38f, -1e38f};
    ASSERT_TRUE(file.write(16, second.data(), second.size()));
    ASSERT_TRUE(file.write(0, first.data(), first.size()));
    ASSERT_TRUE(file.read(16, out.data(), out.size()));
    EXPECT_EQ(std::memcmp(out.data(), second.data(), sizeof(float) * 4), 0);
    ASSERT_TRUE(file.read(0, out.data(), out.size()));
    EXPECT_EQ(out, first);
    EXPECT_FALSE(file.read(32, out.data(), out.size())) << "beyond what was written";
    file.release();
    EXPECT_FALSE(file.read(0, out.data(), out.size())) << "released";
    ASSERT_TRUE(file.write(0, second.data(), second.size())) << "written again after the release";
    ASSERT_TRUE(file.read(0, out.data(), out.size()));
    EXPECT_EQ(std::memcmp(out.data(), second.data(), sizeof(float) * 4), 0);
}

}  // namespace
