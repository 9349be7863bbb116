// The program's read-ahead, directly: the frames it gives in every pattern of reads the offline
// session makes (pieces across its blocks, a restart further back, a skip), and the faults it
// must report rather than wait for ever on.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <array>
#include <string>
#include <vector>

#include "cli/read_ahead.h"
#include "cli/sound_file.h"
#include "tests/cli/cli_test_support.h"

namespace {

using hushmark::cli::FileError;
using hushmark::cli::ReadAhead;
using hushmark::cli::SoundFile;
using hushmark::test::ScratchFolder;

constexpr int kChannels = 3;
constexpr sf_count_t kFrames = 100;

// Sample (frame f, channel c) = (f * kChannels + c) / 1024: exact in a float file, and each
// frame and channel tells where it came from.
float sampleAt(sf_count_t frame, int channel) {
    return static_cast<float>(frame * kChannels + channel) / 1024.0f;
}

// One array per channel for a read of `count` frames, filled with -1 (a value no frame holds).
struct ChannelPlanes {
    explicit ChannelPlanes(sf_count_t count) {
        for (int c = 0; c < kChannels; ++c) {
            samples[c].assign(static_cast<std::size_t>(count), -1.0f);
            pointers[c] = samples[c].data();
        }
    }
    ChannelPlanes(const ChannelPlanes&) = delete;  // the pointers point into this object's arrays
    ChannelPlanes& operator=(const ChannelPlanes&) = delete;
    std::array<std::vector<float>, kChannels> samples;
    std::array<float*, kChannels> pointers{};
};

struct ReadAheadTest : ::testing::Test {
    void SetUp() override {
        std::vector<float> samples;
        for (sf_count_t f = 0; f < kFrames; ++f) {
            for (int c = 0; c < kChannels; ++c) samples.push_back(sampleAt(f, c));
        }
        hushmark::test::writeSound(folder / "ramp.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, kChannels, 48000, samples);
    }

    // Reads count frames and checks that they are frames [expected, expected + count).
    static void expectFrames(ReadAhead& reader, sf_count_t count, sf_count_t expected) {
        ChannelPlanes planes(count);
        ASSERT_EQ(reader.position(), expected);
        reader.read(count, planes.pointers.data());
        for (int c = 0; c < kChannels; ++c) {
            for (sf_count_t i = 0; i < count; ++i) {
                ASSERT_EQ(planes.samples[c][static_cast<std::size_t>(i)], sampleAt(expected + i, c))
                    << "frame " << expected + i << ", channel " << c;
            }
        }
        EXPECT_EQ(reader.position(), expected + count);
    }

    ScratchFolder folder;
};

// Reads of every size against blocks of 7 frames, 1 to 8 blocks ahead: within a block, across
// several, more than the ring holds, to the very end. The decoding thread sleeps on a full ring
// and is woken only once half of it is free: with one or two blocks that is when it is empty, and
// a read that waited for a wake that never came would hang here.
TEST_F(ReadAheadTest, GivesTheFramesInOrderWhateverTheReadSizes) {
    for (const std::size_t blocks : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE("blocks ahead: " + std::to_string(blocks));
        SoundFile file = SoundFile::openRead(folder / "ramp.wav");
        ReadAhead reader(file, 0, kFrames, 7, blocks);
        sf_count_t at = 0;
        for (const sf_count_t count : {1, 6, 7, 8, 21, 0, 30, 27}) {
            expectFrames(reader, count, at);
            at += count;
        }
        EXPECT_EQ(at, kFrames);
    }
}

// A restart further back or forward, and a skip, as a session makes them for frames read again.
TEST_F(ReadAheadTest, RestartsAndSkipsWhereAsked) {
    SoundFile file = SoundFile::openRead(folder / "ramp.wav");
    ReadAhead reader(file, 0, kFrames, 7, 3);
    expectFrames(reader, 40, 0);
    reader.restart(5);
    expectFrames(reader, 10, 5);
    reader.skip(20);
    expectFrames(reader, 12, 35);
    reader.restart(90);
    expectFrames(reader, 10, 90);
    reader.restart(0);
    expectFrames(reader, kFrames, 0);
}

// Beyond the end there is nothing to wait for: the read fails at once, and the frames before the
// end still come.
TEST_F(ReadAheadTest, ReadingBeyondTheEndFails) {
    SoundFile file = SoundFile::openRead(folder / "ramp.wav");
    ReadAhead reader(file, 0, kFrames, 7, 3);
    expectFrames(reader, 95, 0);
    ChannelPlanes planes(10);
    EXPECT_THROW(reader.read(10, planes.pointers.data()), FileError);
    expectFrames(reader, 5, 95);
}

// A file that holds fewer frames than it was taken to have: the read that reaches the missing
// frames throws the file's error (not a wait for a block that never comes); those before come.
TEST_F(ReadAheadTest, AFileThatEndsEarlyFailsTheReadThatReachesItsEnd) {
    SoundFile file = SoundFile::openRead(folder / "ramp.wav");
    ReadAhead reader(file, 0, kFrames + 20, 7, 3);
    expectFrames(reader, 98, 0);
    ChannelPlanes planes(10);
    EXPECT_THROW(reader.read(10, planes.pointers.data()), FileError);
}

}  // namespace
