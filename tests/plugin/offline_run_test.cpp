// The offline run as a host sees it: the built plug-in is loaded through its entry point and
// driven through the dispatcher by the in-memory host, which records every read and write.
// Output is compared sample for sample with the plain reference run of offline_reference.h;
// the engine is deterministic, so equality is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "plugin/channel_run.h"
#include "tests/plugin/memory_host.h"
#include "tests/plugin/offline_reference.h"

namespace {

using hushmark::testing::frameHasNoiseSegment;
using hushmark::testing::MemoryHost;
using hushmark::testing::PluginLibrary;
using hushmark::testing::ReadFault;
using hushmark::testing::ReferenceParameters;
using hushmark::testing::referenceRun;
using hushmark::testing::speechLike;
using hushmark::testing::steadyNoise;

using Channels = std::vector<std::vector<float>>;

constexpr std::int32_t kShared = 960;

// Small frames and segments keep the jobs fast where the default sizes are not the point.
ReferenceParameters smallParameters(std::int32_t frameLength = 4000) {
    ReferenceParameters p;
    p.frameLength = frameLength;
    p.segmentLength = 512;
    p.segmentOverlap = 128;
    return p;
}

class OfflineRunTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (host) host->close();
    }

    MemoryHost& makeHost(Channels channels, const ReferenceParameters& p) {
        host = std::make_unique<MemoryHost>(std::move(channels), p.sampleRate);
        EXPECT_NE(host->create(library.entry()), nullptr);
        host->maxReads = 1'000'000;
        setParameters(p);
        return *host;
    }

    void setParameters(const ReferenceParameters& p) {
        host->setParameter(0, p.threshold);
        host->setParameter(1, static_cast<float>(p.frameLength));
        host->setParameter(2, static_cast<float>(p.segmentLength));
        host->setParameter(3, static_cast<float>(p.segmentOverlap));
    }

    // Runs a whole job and answers the output file.
    Channels runJob(Channels channels, const ReferenceParameters& p, std::int32_t readBlock = 8192,
                    std::int32_t writeBlock = 8192) {
        MemoryHost& h = makeHost(std::move(channels), p);
        h.readBlock = readBlock;
        h.writeBlock = writeBlock;
        EXPECT_TRUE(h.runJob());
        EXPECT_EQ(h.protocolErrors, 0);
        return h.output();
    }

    PluginLibrary library{HUSHMARK_PLUGIN_PATH};
    std::unique_ptr<MemoryHost> host;
};

void expectSameSamples(const Channels& actual, const Channels& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t ch = 0; ch < expected.size(); ++ch) {
        ASSERT_EQ(actual[ch].size(), expected[ch].size()) << what << " channel " << ch;
        for (std::size_t q = 0; q < expected[ch].size(); ++q) {
            if (actual[ch][q] != expected[ch][q]) {
                FAIL() << what << ": channel " << ch << " sample " << q << " is " << actual[ch][q] << ", expected "
                       << expected[ch][q];
            }
        }
    }
}

std::int32_t frameCount(std::int32_t T, std::int32_t F) {
    return T <= F ? 1 : 1 + (T - F + (F - kShared) - 1) / (F - kShared);
}

// ---- reading -------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::int32_t length;
    std::int32_t frameLength;
    std::int32_t readBlock;
};

class ReadSequenceTest : public OfflineRunTest, public ::testing::WithParamInterface<ReadCase> {};

// The reads follow the host's block size, never cross a frame's end, and after every frame
// boundary the next read starts 960 samples back, so that consecutive frames share 960 samples.
// Steady noise holds no noise-only segment: every frame waits, and at the end each is read once
// more, in the same blocks, to come out as it went in.
TEST_P(ReadSequenceTest, BlocksStopAtFrameEndsAndStepBack960) {
    const ReadCase c = GetParam();
    MemoryHost& h = makeHost({steadyNoise(c.length, 0.1f, 1)}, smallParameters(c.frameLength));
    h.readBlock = c.readBlock;
    ASSERT_TRUE(h.runJob());
    ASSERT_EQ(h.protocolErrors, 0);

    const std::int32_t F = std::min(c.length, c.frameLength);
    const std::int32_t K = frameCount(c.length, F);
    std::vector<hushmark::testing::ReadCall> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int32_t k = 0; k < K; ++k) {
            const std::int32_t start = k * (F - kShared);
            const std::int32_t n = std::min(F, c.length - start);
            for (std::int32_t done = 0; done < n;) {
                const std::int32_t count = std::min(c.readBlock, n - done);
                hushmark::testing::ReadCall call;
                call.position = start + done;
                call.count = count;
                expected.push_back(call);
                done += count;
            }
        }
    }
    ASSERT_EQ(h.reads.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(h.reads[i].position, expected[i].position) << c.name << " read " << i;
        EXPECT_EQ(h.reads[i].count, expected[i].count) << c.name << " read " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ReadSequenceTest,
    ::testing::Values(ReadCase{"ShorterThanAFrame", 3000, 4000, 1024},      // T <= F: one frame, no step back
                      ReadCase{"FrameLoweredToTheFile", 5000, 96000, 2048},  // F becomes T: K = 1
                      ReadCase{"BlockLargerThanFrame", 10000, 4000, 50000},  // one read per frame: 0, F - 960, ...
                      ReadCase{"TenFrames", 120000, 12000, 8192},            // T = 10 F: K = 11, last 9600
                      ReadCase{"OddBlock", 20000, 4000, 937},
                      ReadCase{"LastFrameOf961", 4001, 4000, 512}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRunTest, TenFrameLengthsGiveElevenFramesTheLastHolding9600) {
    MemoryHost& h = makeHost({steadyNoise(120000, 0.1f, 2)}, smallParameters(12000));
    h.readBlock = 1 << 20;
    ASSERT_TRUE(h.runJob());
    ASSERT_EQ(h.reads.size(), 22u);  // no frame finds noise: all are read again at the end
    EXPECT_EQ(h.reads[10].position, 10.0 * (12000 - 960));
    EXPECT_EQ(h.reads[10].count, 10 * 960);
    // After frame 0 (F samples from 0) the next read starts at F - 960.
    EXPECT_EQ(h.reads[1].position, 12000 - 960);
}

// Progress counts the samples read (the shared ones twice, and the waiting frames' again) and
// written: 0 before the first read, never going back, below 1 at every read, and 1 once the
// run is done.
TEST_F(OfflineRunTest, ProgressCountsReadsAndWritesAndEndsAtOne) {
    const std::int32_t T = 20000;
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "every frame waits" : "noise from the start");
        MemoryHost& h = makeHost({waiting ? steadyNoise(T, 0.1f, 3) : speechLike(T, 1024, 0.01f, 3)}, smallParameters(4000));
        h.readBlock = 1500;
        h.writeBlock = 2500;
        ASSERT_TRUE(h.runJob());
        ASSERT_GT(h.reads.size(), 2u);
        EXPECT_EQ(h.reads.front().progress, 0.0);
        double read = 0.0;
        for (std::size_t i = 0; i < h.reads.size(); ++i) {
            EXPECT_LT(h.reads[i].progress, 1.0) << "read " << i;
            if (i > 0) {
                EXPECT_GE(h.reads[i].progress, h.reads[i - 1].progress) << "read " << i;
            }
            // At least the samples read so far, out of all the work there is.
            const double total = 2.0 * (T + kShared * (frameCount(T, 4000) - 1)) + T;
            EXPECT_GE(h.reads[i].progress, read / total) << "read " << i;
            read += h.reads[i].count;
        }
        EXPECT_EQ(h.sourceTask().progress, 1.0);
        EXPECT_STREQ(h.outputTask().progressText, "Hushmark");
        host->close();
        host.reset();
    }
}

TEST_F(OfflineRunTest, OutputDoesNotDependOnTheReadBlockSize) {
    const ReferenceParameters p = smallParameters(4000);
    const Channels input = {speechLike(15000, 1024, 0.01f, 4), steadyNoise(15000, 0.05f, 5)};
    const Channels expected = referenceRun(input, p);
    for (const std::int32_t block : {1, 937, 8192, 15001}) {
        const Channels output = runJob(input, p, block);
        expectSameSamples(output, expected, "read block " + std::to_string(block));
        host->close();
        host.reset();
    }
}

// ---- frames, deferral and assembly ---------------------------------------------------------

struct OutputCase {
    const char* name;
    std::int32_t length;
    std::int32_t frameLength;
    std::int32_t channels;
    enum Signal { speech, steady, steadyThenSpeech, silence } signal;
};

Channels makeSignal(const OutputCase& c) {
    Channels input;
    for (std::int32_t ch = 0; ch < c.channels; ++ch) {
        const auto seed = static_cast<unsigned>(10 + ch);
        switch (c.signal) {
            case OutputCase::speech:
                input.push_back(speechLike(c.length, 1024, 0.01f, seed));
                break;
            case OutputCase::steady:
                input.push_back(steadyNoise(c.length, 0.2f, seed));
                break;
            case OutputCase::steadyThenSpeech: {
                // Frames 0 to 2 steady noise only, speech from frame 3 on.
                std::vector<float> s = speechLike(c.length, 1024, 0.01f, seed);
                const std::vector<float> n = steadyNoise(c.length, 0.01f, seed + 100);
                const std::int32_t frame3 = 3 * (c.frameLength - kShared);
                std::copy_n(n.begin(), frame3 + kShared, s.begin());
                input.push_back(std::move(s));
                break;
            }
            case OutputCase::silence:
                input.emplace_back(static_cast<std::size_t>(c.length), 0.0f);
                break;
        }
    }
    return input;
}

class OutputTest : public OfflineRunTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, MatchesTheReferenceRun) {
    const OutputCase c = GetParam();
    const ReferenceParameters p = smallParameters(c.frameLength);
    const Channels input = makeSignal(c);
    expectSameSamples(runJob(input, p, 1000, 3000), referenceRun(input, p), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, OutputTest,
    ::testing::Values(OutputCase{"SpeechMono", 20000, 4000, 1, OutputCase::speech},
                      OutputCase{"SpeechStereo", 20000, 4000, 2, OutputCase::speech},
                      OutputCase{"OneFrame", 3000, 4000, 2, OutputCase::speech},
                      OutputCase{"DeferredFramesHandedBack", 24000, 4000, 1, OutputCase::steadyThenSpeech},
                      OutputCase{"NoNoiseSegmentAnywhere", 20000, 4000, 2, OutputCase::steady},
                      OutputCase{"Silence", 9000, 4000, 1, OutputCase::silence},
                      OutputCase{"TinyFile", 10, 4000, 1, OutputCase::speech},
                      OutputCase{"ManySamplesPerChannelThreeChannels", 30000, 4000, 3, OutputCase::speech}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// Frames 0 to 2 hold no noise-only segment and frame 3 does: 0 to 2 are deferred and cleaned,
// with frame 3's profile, when frame 4 completes. They come out cleaned, not as their input.
TEST_F(OfflineRunTest, DeferredFramesAreCleanedWithTheLaterProfile) {
    const OutputCase c{"deferred", 24000, 4000, 1, OutputCase::steadyThenSpeech};
    const ReferenceParameters p = smallParameters(c.frameLength);
    const Channels input = makeSignal(c);
    const std::int32_t step = c.frameLength - kShared;
    for (std::int32_t k = 0; k < 3; ++k) {
        ASSERT_FALSE(frameHasNoiseSegment(input[0], k * step, c.frameLength, p)) << "fixture: frame " << k;
    }
    ASSERT_TRUE(frameHasNoiseSegment(input[0], 3 * step, c.frameLength, p)) << "fixture: frame 3";
    const Channels output = runJob(input, p);
    expectSameSamples(output, referenceRun(input, p), "deferred frames");
    for (std::int32_t k = 0; k < 3; ++k) {
        double change = 0.0;
        for (std::int32_t j = kShared; j < c.frameLength - kShared; ++j) {
            change += std::fabs(output[0][k * step + j] - input[0][k * step + j]);
        }
        EXPECT_GT(change, 0.0) << "frame " << k << " came out as its input";
    }
}

// Deferred frames handed back for every frame length: where frames are shorter than twice the
// 960 shared samples, one frame's fold writes into the frame after next, which must have been
// taken out of waiting before.
class DeferredHandBackTest : public OfflineRunTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(DeferredHandBackTest, MatchesTheReferenceRun) {
    const std::int32_t F = GetParam();
    const std::int32_t step = F - kShared;
    const std::int32_t T = 3 * step + 6 * F;
    const ReferenceParameters p = smallParameters(F);
    // Steady noise over the first three frames, then speech with pauses.
    std::vector<float> signal = speechLike(T, 512, 0.01f, 33);
    const std::vector<float> steady = steadyNoise(T, 0.01f, 34);
    std::copy_n(steady.begin(), 3 * step + kShared, signal.begin());
    const Channels input = {signal};
    std::int32_t firstWithNoise = -1;
    for (std::int32_t k = 0; k < frameCount(T, F) && firstWithNoise < 0; ++k) {
        const std::int32_t start = k * step;
        if (frameHasNoiseSegment(signal, start, std::min(F, T - start), p)) firstWithNoise = k;
    }
    ASSERT_GE(firstWithNoise, 2) << "fixture: F " << F << " needs at least two deferred frames";
    ASSERT_LT(firstWithNoise + 1, frameCount(T, F)) << "fixture: F " << F << " needs a frame after the first profile";
    expectSameSamples(runJob(input, p, 700), referenceRun(input, p), "F " + std::to_string(F));
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, DeferredHandBackTest, ::testing::Values(961, 1200, 1919, 1920, 2500, 4000));

// With no noise-only segment anywhere every frame stays deferred and the channel is its input
// bit for bit, the shared zones included (two equal samples cross-fade to themselves), so a host
// can tell that nothing was cleaned.
TEST_F(OfflineRunTest, ChannelWithoutNoiseSegmentsComesOutUnchanged) {
    const std::int32_t T = 20000;
    const std::int32_t F = 4000;
    const ReferenceParameters p = smallParameters(F);
    // Channel 0 has noise-only segments and is cleaned; channel 1 has none.
    const Channels input = {speechLike(T, 1024, 0.01f, 20), steadyNoise(T, 0.2f, 21)};
    for (std::int32_t k = 0; k < frameCount(T, F); ++k) {
        const std::int32_t start = k * (F - kShared);
        ASSERT_FALSE(frameHasNoiseSegment(input[1], start, std::min(F, T - start), p)) << "fixture: frame " << k;
    }
    const Channels output = runJob(input, p);
    expectSameSamples({output[1]}, {input[1]}, "channel without noise-only segments");
    EXPECT_NE(output[0], input[0]) << "the channel with noise-only segments is cleaned";

    // A single frame is passed through bit for bit.
    host->close();
    host.reset();
    const Channels single = {steadyNoise(3000, 0.2f, 22)};
    expectSameSamples(runJob(single, p), single, "single deferred frame");
}

TEST_F(OfflineRunTest, DefaultParametersOnTenFrameLengths) {
    ReferenceParameters p;  // F = 96000, L = 4800, O = 1600, threshold 5
    const std::int32_t T = 10 * 96000;
    const Channels input = {speechLike(T, 9600, 0.01f, 30)};
    MemoryHost& h = makeHost(input, p);
    h.readBlock = 8192;
    ASSERT_TRUE(h.runJob());
    // Frame 0: eleven blocks of 8192 and one of 5888; then 960 back.
    ASSERT_GE(h.reads.size(), 13u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(h.reads[i].count, 8192) << "read " << i;
    EXPECT_EQ(h.reads[11].count, 5888);
    EXPECT_EQ(h.reads[12].position, 96000 - 960);
    expectSameSamples(h.output(), referenceRun(input, p), "default parameters");
}

// ---- writing -------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::int32_t length;
    std::int32_t writeBlock;
    std::int32_t channels;
};

class WriteSequenceTest : public OfflineRunTest, public ::testing::WithParamInterface<WriteCase> {};

// Every block is written once per channel, right after that channel's samples were copied;
// the last call of a block carries the samples of every channel.
TEST_P(WriteSequenceTest, OneWritePerChannelAndBlock) {
    const WriteCase c = GetParam();
    Channels input;
    for (std::int32_t ch = 0; ch < c.channels; ++ch) input.push_back(speechLike(c.length, 1024, 0.01f, 40 + ch));
    const ReferenceParameters p = smallParameters(4000);
    const Channels expected = referenceRun(input, p);
    MemoryHost& h = makeHost(input, p);
    h.writeBlock = c.writeBlock;
    ASSERT_TRUE(h.runJob());
    const std::int32_t blocks = (c.length + c.writeBlock - 1) / c.writeBlock;
    ASSERT_EQ(h.writes.size(), static_cast<std::size_t>(blocks * c.channels)) << c.name;
    for (std::int32_t b = 0; b < blocks; ++b) {
        const std::int32_t count = std::min(c.writeBlock, c.length - b * c.writeBlock);
        for (std::int32_t ch = 0; ch < c.channels; ++ch) {
            const auto& call = h.writes[static_cast<std::size_t>(b * c.channels + ch)];
            EXPECT_EQ(call.position, static_cast<double>(b) * c.writeBlock) << c.name << " block " << b << " ch " << ch;
            EXPECT_EQ(call.count, count) << c.name << " block " << b << " ch " << ch;
            // Channels up to ch are already this block's samples.
            for (std::int32_t done = 0; done <= ch; ++done) {
                const auto first = expected[done].begin() + b * c.writeBlock;
                EXPECT_TRUE(std::equal(first, first + count, call.samples[done].begin()))
                    << c.name << " block " << b << " call " << ch << " channel " << done;
            }
        }
    }
    expectSameSamples(h.output(), expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(Jobs, WriteSequenceTest,
                         ::testing::Values(WriteCase{"StereoTwoBlocksAndARest", 2 * 4096 + 1000, 4096, 2},
                                           WriteCase{"MultipleOfTheBlock", 16384, 8192, 2},
                                           WriteCase{"MonoMultipleOfTheBlock", 16384, 8192, 1},
                                           WriteCase{"BlockLargerThanFile", 5000, 8192, 2},
                                           WriteCase{"BlockOfOne", 3000, 1, 1}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(OfflineRunTest, StereoWriteSequenceIsSixCalls) {
    const std::int32_t W = 4096;
    const std::int32_t r = 1000;
    MemoryHost& h = makeHost({speechLike(2 * W + r, 1024, 0.01f, 50), speechLike(2 * W + r, 1024, 0.01f, 51)},
                             smallParameters());
    h.writeBlock = W;
    ASSERT_TRUE(h.runJob());
    const double positions[] = {0, 0, W, W, 2.0 * W, 2.0 * W};
    const std::int32_t counts[] = {W, W, W, W, r, r};
    ASSERT_EQ(h.writes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(h.writes[i].position, positions[i]) << "call " << i;
        EXPECT_EQ(h.writes[i].count, counts[i]) << "call " << i;
    }
}

// A write the host refuses ends the run: false, a reason in the source task's text, and no
// write after the refused one.
TEST_F(OfflineRunTest, RefusedWriteEndsTheRunWithAReason) {
    const ReferenceParameters p = smallParameters();
    for (const std::int32_t refused : {0, 1, 3}) {
        SCOPED_TRACE("refused write " + std::to_string(refused));
        MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 60), speechLike(20000, 1024, 0.01f, 61)}, p);
        h.writeBlock = 4096;
        h.refuseWritesFrom = refused;
        EXPECT_FALSE(h.runJob());
        ASSERT_EQ(h.writes.size(), static_cast<std::size_t>(refused + 1));
        EXPECT_FALSE(h.writes.back().answer);
        EXPECT_NE(std::string(h.sourceTask().outputText).find("refused"), std::string::npos)
            << h.sourceTask().outputText;
        host->close();
        host.reset();
    }
}

// ---- streaming ---------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::int32_t readBlock;
    std::int32_t writeBlock;
    bool replace;
};

class StreamingTest : public OfflineRunTest,
                      public ::testing::WithParamInterface<std::tuple<StreamCase, std::int32_t>> {};

// Reads and writes interleave at the block sizes hosts use (this program's 8192, the Windows
// test host's 10000 and 7000, smaller and unequal ones): the output is the reference run's, the
// blocks are written in order, each once per channel, the first long before the last read, and
// no read ever covers a position written before it (in replace mode that would read output as
// input). The right channel's first frames wait for a profile and are read again. With one
// thread and with three (whose frames in flight are a few of the job's).
TEST_P(StreamingTest, ReadsAndWritesInterleave) {
    const StreamCase c = std::get<0>(GetParam());
    const ReferenceParameters p = smallParameters(4000);
    // Thirty frames: with several threads the frames in flight (a few per thread) are still a
    // small part of the job, so the reads must go on long after the first write, whatever the
    // timing (the right channel's later frames cannot take more than the run's frame slots
    // while its first ones are read again).
    const std::int32_t T = 30 * (p.frameLength - kShared) + kShared;
    std::vector<float> right = speechLike(T, 1024, 0.01f, 21);
    const std::vector<float> steady = steadyNoise(T, 0.01f, 22);
    std::copy_n(steady.begin(), 3 * (p.frameLength - kShared) + kShared, right.begin());
    const Channels input = {speechLike(T, 1024, 0.01f, 20), right};

    MemoryHost& h = makeHost(input, p);
    h.readBlock = c.readBlock;
    h.writeBlock = c.writeBlock;
    h.replaceMode = c.replace;
    h.setParameter(4, c.replace ? 1.0f : 0.0f);
    ASSERT_TRUE(h.setRunOptions(0, std::get<1>(GetParam())));
    struct Event {
        bool write;
        double position;
        std::int32_t count;
    };
    std::vector<Event> events;
    h.beforeRead = [&](std::int32_t call) {
        events.push_back({false, h.reads[static_cast<std::size_t>(call)].position, h.reads[static_cast<std::size_t>(call)].count});
    };
    h.sink = [&](std::int32_t channel, std::int64_t position, std::span<const float> block) {
        if (channel == 0) events.push_back({true, static_cast<double>(position), static_cast<std::int32_t>(block.size())});
    };
    ASSERT_TRUE(h.runJob()) << c.name;
    ASSERT_EQ(h.protocolErrors, 0);
    expectSameSamples(h.output(), referenceRun(input, p), c.name);
    for (const auto& counts : h.writtenCounts()) {
        for (std::size_t q = 0; q < counts.size(); ++q) ASSERT_EQ(counts[q], 2) << c.name << " position " << q;
    }

    double writtenEnd = 0.0;
    std::size_t firstWrite = events.size();
    std::size_t lastRead = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.write) {
            EXPECT_TRUE(e.position == writtenEnd || e.position + e.count == writtenEnd) << c.name << " event " << i;
            writtenEnd = std::max(writtenEnd, e.position + e.count);
            firstWrite = std::min(firstWrite, i);
        } else {
            EXPECT_GE(e.position, writtenEnd) << c.name << ": read " << i << " covers written positions";
            lastRead = i;
        }
    }
    EXPECT_LT(firstWrite, lastRead) << c.name << ": nothing was written before the reading ended";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, StreamingTest,
                         ::testing::Combine(::testing::Values(StreamCase{"Cli8192NewFile", 8192, 8192, false},
                                           StreamCase{"Cli8192Replace", 8192, 8192, true},
                                           StreamCase{"WindowsHost10000And7000", 10000, 7000, false},
                                           StreamCase{"WindowsHostReplace", 10000, 7000, true},
                                           StreamCase{"SmallReads1000And3000", 1000, 3000, true},
                                           StreamCase{"Equal4096", 4096, 4096, true},
                                           StreamCase{"WritesSmallerThanReads", 3000, 1000, false},
                                           StreamCase{"OddSizes", 937, 2500, true}),
                                            ::testing::Values(1, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<StreamCase, std::int32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) + "Threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A channel whose frames are digital silence before it has anything else holds nothing back:
// those frames come out as silence whether they would later have been cleaned or not, so the
// other channels' output is written as the reading goes on instead of waiting for the end (or
// for the silent channel's first noise). The output is the reference run's bit for bit (sign
// of zero included), with one thread and with three, in new-file and in replace mode.
struct SilentLeadCase {
    const char* name;
    std::int32_t silentFrames;  // the right channel's frames of digital silence (-1: all of them)
    std::int32_t steadyFrames;  // then frames of steady noise alone, which wait for a profile
};

class SilentLeadTest : public OfflineRunTest,
                       public ::testing::WithParamInterface<std::tuple<SilentLeadCase, std::int32_t, bool>> {};

TEST_P(SilentLeadTest, OtherChannelsAreWrittenWhileTheSourceIsRead) {
    const auto [c, threads, replace] = GetParam();
    const ReferenceParameters p = smallParameters(4000);
    const std::int32_t step = p.frameLength - kShared;
    const std::int32_t T = 30 * step + kShared;
    std::vector<float> right = speechLike(T, 1024, 0.01f, 41);
    const std::int32_t silentEnd = c.silentFrames < 0 ? T : c.silentFrames * step + kShared;
    const std::int32_t steadyEnd = std::min(T, silentEnd + c.steadyFrames * step);
    const std::vector<float> steady = steadyNoise(T, 0.01f, 42);
    std::copy(steady.begin() + silentEnd, steady.begin() + steadyEnd, right.begin() + silentEnd);
    std::fill(right.begin(), right.begin() + silentEnd, 0.0f);
    const Channels input = {speechLike(T, 1024, 0.01f, 40), right};

    MemoryHost& h = makeHost(input, p);
    h.readBlock = 1000;
    h.writeBlock = 3000;
    h.replaceMode = replace;
    h.setParameter(4, replace ? 1.0f : 0.0f);
    ASSERT_TRUE(h.setRunOptions(0, threads));
    std::int32_t lastFrameRead = -1;  // the count of reads when one first reached into the last frame
    std::int32_t reads = 0;
    std::int32_t readsBeforeFirstWrite = -1;
    h.beforeRead = [&](std::int32_t call) {
        ++reads;
        const auto& r = h.reads[static_cast<std::size_t>(call)];
        if (lastFrameRead < 0 && r.position + r.count > 29.0 * step) lastFrameRead = reads;
    };
    h.sink = [&](std::int32_t channel, std::int64_t, std::span<const float>) {
        if (channel == 0 && readsBeforeFirstWrite < 0) readsBeforeFirstWrite = reads;
    };
    ASSERT_TRUE(h.runJob()) << c.name;
    ASSERT_EQ(h.protocolErrors, 0);
    const Channels expected = referenceRun(input, p);
    const Channels& output = h.output();
    ASSERT_EQ(output.size(), expected.size());
    for (std::size_t ch = 0; ch < expected.size(); ++ch) {
        ASSERT_EQ(output[ch].size(), expected[ch].size());
        EXPECT_EQ(std::memcmp(output[ch].data(), expected[ch].data(), expected[ch].size() * sizeof(float)), 0)
            << c.name << ": channel " << ch << " differs from the reference run in its bits";
    }
    ASSERT_GT(lastFrameRead, 0) << c.name;
    EXPECT_GE(readsBeforeFirstWrite, 0) << c.name;
    EXPECT_LT(readsBeforeFirstWrite, lastFrameRead) << c.name << ": nothing was written before the last frame was read";
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SilentLeadTest,
    ::testing::Combine(::testing::Values(SilentLeadCase{"SilentThroughout", -1, 0},
                                         SilentLeadCase{"SilentThenSpeech", 12, 0},
                                         SilentLeadCase{"SilentThenSteadyNoiseThenSpeech", 8, 6}),
                       ::testing::Values(1, 3), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<SilentLeadCase, std::int32_t, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + "Threads" + std::to_string(std::get<1>(info.param)) +
               (std::get<2>(info.param) ? "Replace" : "NewFile");
    });

// A channel of steady noise alone (a live input with nothing plugged in) finds no noise for a
// long time, and the other channel's output waits for it: longer here than the output queue keeps
// in memory, so that its chunks go to the temporary file and come back when the writes reach them
// (or stay in memory where no temporary file can be made). The output must be the reference
// run's, bit for bit, either way, with one thread and with three.
class LongWaitTest : public OfflineRunTest, public ::testing::WithParamInterface<std::tuple<std::int32_t, const char*>> {};

TEST_P(LongWaitTest, OutputKeptAsideComesBackWhole) {
    const auto [threads, folder] = GetParam();
    const char* saved = std::getenv("TMPDIR");
    const std::string old = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", folder, 1);
    const ReferenceParameters p = smallParameters(24000);
    const std::int32_t step = p.frameLength - kShared;
    const std::int32_t T = 64 * step + kShared;
    // The right channel finds its first noise only in its last frames: all before waits.
    std::vector<float> right = steadyNoise(T, 0.01f, 52);
    const std::vector<float> speech = speechLike(T, 1024, 0.01f, 51);
    std::copy(speech.end() - 3 * step, speech.end(), right.end() - 3 * step);
    const std::int64_t waiting = static_cast<std::int64_t>(T) - 3 * step;
    ASSERT_GT(waiting, static_cast<std::int64_t>(hushmark::OutputQueue::kMemoryChunks * hushmark::OutputQueue::kChunk))
        << "the wait must outgrow the queue's memory";
    const Channels input = {speechLike(T, 1024, 0.01f, 50), right};
    MemoryHost& h = makeHost(input, p);
    h.readBlock = 8192;
    h.writeBlock = 8192;
    ASSERT_TRUE(h.setRunOptions(0, threads));
    const bool ran = h.runJob();
    if (saved != nullptr) ::setenv("TMPDIR", old.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(ran);
    ASSERT_EQ(h.protocolErrors, 0);
    expectSameSamples(h.output(), referenceRun(input, p), std::string("threads ") + std::to_string(threads) + ", TMPDIR " + folder);
}

INSTANTIATE_TEST_SUITE_P(Spilling, LongWaitTest,
                         ::testing::Combine(::testing::Values(1, 3), ::testing::Values("/tmp", "/nonexistent-hushmark-folder")),
                         [](const ::testing::TestParamInfo<std::tuple<std::int32_t, const char*>>& info) {
                             return "Threads" + std::to_string(std::get<0>(info.param)) +
                                    (std::string(std::get<1>(info.param)) == "/tmp" ? "TemporaryFile" : "NoTemporaryFolder");
                         });

// ---- modes and selections -------------------------------------------------------------------

TEST_F(OfflineRunTest, ReplaceModeWritesOverTheSource) {
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(12000, 1024, 0.01f, 70), speechLike(12000, 1024, 0.01f, 71)};
    MemoryHost& h = makeHost(input, p);
    h.replaceMode = true;
    h.setParameter(4, 1.0f);
    ASSERT_TRUE(h.runJob());
    EXPECT_EQ(h.tasks.size(), 1u);
    EXPECT_STREQ(h.sourceTask().progressText, "Hushmark");
    expectSameSamples(h.output(), referenceRun(input, p), "replace mode");
}

// The run writes where offlineNotify told the host it would: the mode is "Replace input file"
// truncated (0.7 is new-file mode, 1.5 replace mode), and the output task follows the mode.
TEST_F(OfflineRunTest, OutputTaskFollowsTheTruncatedMode) {
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(8000, 1024, 0.01f, 75)};
    const Channels expected = referenceRun(input, p);
    for (const float value : {0.7f, -0.5f, 1.5f}) {
        MemoryHost& h = makeHost(input, p);
        h.replaceMode = value >= 1.0f;
        h.setParameter(4, value);
        ASSERT_TRUE(h.runJob()) << value;
        EXPECT_EQ(h.protocolErrors, 0) << value << ": written to the wrong task";
        ASSERT_FALSE(h.offlineStarts.empty());
        EXPECT_EQ(h.offlineStarts.back().numNewAudioFiles, h.replaceMode ? 0 : 1) << value;
        expectSameSamples(h.output(), expected, "replace " + std::to_string(value));
        host->close();
        host.reset();
    }
}

TEST_F(OfflineRunTest, EmptyFileIsDoneWithoutReadsOrWrites) {
    MemoryHost& h = makeHost({std::vector<float>()}, smallParameters());
    EXPECT_TRUE(h.runJob());
    EXPECT_TRUE(h.reads.empty());
    EXPECT_TRUE(h.writes.empty());
}

// The run reads its parameters once, at its start: values changed while it runs (even invalid
// ones) apply to the next run only.
TEST_F(OfflineRunTest, ParametersChangedDuringTheRunApplyToTheNextRun) {
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(12000, 1024, 0.01f, 76)};
    MemoryHost& h = makeHost(input, p);
    h.readBlock = 1000;
    h.beforeRead = [&h](std::int32_t call) {
        if (call != 3) return;
        h.setParameter(1, 961.0f);
        h.setParameter(2, 1.0f);
        h.setParameter(3, 7.0f);
        h.setParameter(4, 1.0f);
    };
    ASSERT_TRUE(h.runJob());
    EXPECT_EQ(h.protocolErrors, 0);
    expectSameSamples(h.output(), referenceRun(input, p), "parameters changed while running");
}

// A host that starts a second run of the same effect from inside the first one's reads (here
// with task records of its own) is refused: the second would reset the analysis and the state
// the first is still filling. The first goes on as if nothing had happened.
TEST_F(OfflineRunTest, RunStartedDuringARunIsRefusedAndTheFirstCompletes) {
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(20000, 1024, 0.01f, 77), speechLike(20000, 1024, 0.01f, 78)};
    MemoryHost& h = makeHost(input, p);
    h.readBlock = 1000;
    std::vector<VstOfflineTask> second;
    VstIntPtr secondAnswer = -1;
    h.beforeRead = [&](std::int32_t call) {
        if (call != 3) return;
        second = h.tasks;
        secondAnswer = h.dispatch(effOfflineRun, 0, static_cast<VstIntPtr>(second.size()), second.data());
    };
    ASSERT_TRUE(h.runJob()) << h.tasks[0].outputText;
    EXPECT_EQ(secondAnswer, 0);
    EXPECT_STREQ(second[0].outputText, "Hushmark: a run of this effect is already in progress");
    EXPECT_EQ(h.protocolErrors, 0);
    expectSameSamples(h.output(), referenceRun(input, p), "a second run refused during the first");
}

struct SelectionCase {
    const char* name;
    bool replace;
    std::int32_t start;
    std::int32_t length;
};

class SelectionTest : public OfflineRunTest, public ::testing::WithParamInterface<SelectionCase> {};

// The selection is the job: frames over the selection, reads from its start, the cleaned
// selection written at its own positions (replace) or from 0 (new file).
TEST_P(SelectionTest, CleansOnlyTheSelection) {
    const SelectionCase c = GetParam();
    const std::int32_t T = 20000;
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(T, 1024, 0.01f, 80), speechLike(T, 1024, 0.01f, 81)};
    Channels selection;
    for (const auto& channel : input) selection.emplace_back(channel.begin() + c.start, channel.begin() + c.start + c.length);
    const Channels cleaned = referenceRun(selection, p);

    MemoryHost& h = makeHost(input, p);
    h.replaceMode = c.replace;
    h.setParameter(4, c.replace ? 1.0f : 0.0f);
    h.selectionStart = c.start;
    h.selectionLength = c.length;
    h.readBlock = 1000;
    ASSERT_TRUE(h.runJob()) << c.name;
    ASSERT_EQ(h.protocolErrors, 0);
    if (c.length == 0) {
        EXPECT_TRUE(h.reads.empty() && h.writes.empty()) << c.name;
    } else {
        ASSERT_FALSE(h.reads.empty()) << c.name;
        EXPECT_EQ(h.reads.front().position, c.start) << c.name;
    }
    for (const auto& read : h.reads) {
        EXPECT_GE(read.position, c.start) << c.name;
        EXPECT_LE(read.position + read.count, c.start + c.length) << c.name;
    }
    if (c.replace) {
        Channels expected = input;
        for (std::size_t ch = 0; ch < input.size(); ++ch) {
            std::copy(cleaned[ch].begin(), cleaned[ch].end(), expected[ch].begin() + c.start);
        }
        expectSameSamples(h.output(), expected, c.name);
    } else {
        expectSameSamples(h.output(), cleaned, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, SelectionTest,
                         ::testing::Values(SelectionCase{"NewFileMiddle", false, 5000, 9000},
                                           SelectionCase{"ReplaceMiddle", true, 5000, 9000},
                                           SelectionCase{"ReplaceHead", true, 0, 7000},
                                           SelectionCase{"NewFileTail", false, 12000, 8000},
                                           SelectionCase{"ReplaceEmpty", true, 3000, 0}),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

// ---- failures ------------------------------------------------------------------------------

TEST_F(OfflineRunTest, FailedThirdReadEndsTheRunWithNothingWritten) {
    MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 90), speechLike(20000, 1024, 0.01f, 91)}, smallParameters());
    h.readBlock = 1000;
    h.readFault = ReadFault::answerFalse;
    h.readFaultAt = 2;
    EXPECT_FALSE(h.runJob());
    EXPECT_EQ(h.reads.size(), 3u);
    EXPECT_TRUE(h.writes.empty());
    EXPECT_EQ(h.outputTask().writePosition, 0.0);
    EXPECT_STREQ(h.outputTask().progressText, "Hushmark");
}

// A host that takes the output buffer away while the run writes: the run writes nothing more
// and answers false.
TEST_F(OfflineRunTest, WithdrawnOutputBufferStopsTheWriting) {
    MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 93), speechLike(20000, 1024, 0.01f, 94)},
                             smallParameters());
    h.writeBlock = 4096;
    h.sink = [&h](std::int32_t channel, std::int64_t, std::span<const float>) {
        if (channel == 1) h.outputTask().outputBuffer = nullptr;
    };
    EXPECT_FALSE(h.runJob());
    EXPECT_EQ(h.writes.size(), 1u);
}

struct FaultCase {
    const char* name;
    ReadFault fault;
    std::int32_t at;
};

class ReadFaultTest : public OfflineRunTest, public ::testing::WithParamInterface<FaultCase> {};

// A host that answers true but keeps the read position, moves it wrongly, changes the count or
// withdraws the buffer: the run stops at once with false and writes nothing.
TEST_P(ReadFaultTest, InconsistentReadEndsTheRun) {
    const FaultCase c = GetParam();
    MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 92)}, smallParameters());
    h.readBlock = 1000;
    h.readFault = c.fault;
    h.readFaultAt = c.at;
    h.maxReads = 100;
    EXPECT_FALSE(h.runJob()) << c.name;
    EXPECT_EQ(h.reads.size(), static_cast<std::size_t>(c.at + 1)) << c.name;
    EXPECT_TRUE(h.writes.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReadFaultTest,
                         ::testing::Values(FaultCase{"NoAdvance", ReadFault::noAdvance, 1},
                                           FaultCase{"NoAdvanceAtFrameEnd", ReadFault::noAdvance, 3},
                                           FaultCase{"WrongAdvance", ReadFault::wrongAdvance, 0},
                                           FaultCase{"ChangedCount", ReadFault::changeCount, 2},
                                           FaultCase{"WithdrawnBuffer", ReadFault::withdrawBuffer, 1},
                                           FaultCase{"FalseAtFirst", ReadFault::answerFalse, 0}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    std::function<void(MemoryHost&)> spoil;  // after the tasks are made and prepared
    bool replace = false;
};

class InvalidJobTest : public OfflineRunTest, public ::testing::WithParamInterface<InvalidCase> {};

// Anything the run cannot do is found before the first read: it answers false, reads and
// writes nothing, leaves the output task as it was and explains itself in the source task's
// outputText.
TEST_P(InvalidJobTest, AnswersFalseAndTouchesNothing) {
    const InvalidCase& c = GetParam();
    MemoryHost& h = makeHost({speechLike(10000, 1024, 0.01f, 95), speechLike(10000, 1024, 0.01f, 96)}, smallParameters());
    h.replaceMode = c.replace;
    h.setParameter(4, c.replace ? 1.0f : 0.0f);
    h.notify();
    h.makeTasks();
    h.prepare();
    c.spoil(h);
    std::vector<VstOfflineTask> before = h.tasks;
    const bool ok = h.run();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(h.reads.empty()) << c.name;
    EXPECT_TRUE(h.writes.empty()) << c.name;
    const std::size_t outputIndex = h.tasks.size() - 1;
    if (outputIndex > 0) {
        EXPECT_EQ(std::memcmp(&before[outputIndex], &h.tasks[outputIndex], sizeof(VstOfflineTask)), 0)
            << c.name << ": the output task changed";
    }
    // The source task changes in its outputText only.
    std::memcpy(before[0].outputText, h.tasks[0].outputText, sizeof before[0].outputText);
    EXPECT_EQ(std::memcmp(&before[0], &h.tasks[0], sizeof(VstOfflineTask)), 0) << c.name;
    EXPECT_EQ(std::string(h.tasks[0].outputText).rfind("Hushmark: ", 0), 0u) << c.name << ": " << h.tasks[0].outputText;
}

void setParameter(MemoryHost& h, VstInt32 index, float value) { h.setParameter(index, value); }

// A host that gives the output task one channel, and one array, for a stereo source: the task
// names what its buffer holds.
void giveOutputOneChannel(VstOfflineTask& output) {
    static float samples[8192];
    static float* arrays[1] = {samples};
    output.numDestinationChannels = 1;
    output.outputBuffer = arrays;
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Jobs, InvalidJobTest,
    ::testing::Values(
        InvalidCase{"SegmentLengthOne", [](MemoryHost& h) { setParameter(h, 2, 1.0f); }},
        InvalidCase{"SegmentLengthAboveLimit", [](MemoryHost& h) { setParameter(h, 2, 65537.0f); }},
        InvalidCase{"SegmentLengthNaN", [](MemoryHost& h) { setParameter(h, 2, kNaN); }},
        InvalidCase{"SegmentLengthHuge", [](MemoryHost& h) { setParameter(h, 2, 3e9f); }},
        InvalidCase{"OverlapNegative", [](MemoryHost& h) { setParameter(h, 3, -1.0f); }},
        InvalidCase{"OverlapEqualsSegment", [](MemoryHost& h) { setParameter(h, 3, 512.0f); }},
        InvalidCase{"OverlapNaN", [](MemoryHost& h) { setParameter(h, 3, kNaN); }},
        InvalidCase{"FrameOf960OnALongerFile", [](MemoryHost& h) { setParameter(h, 1, 960.0f); }},
        InvalidCase{"FrameNegative", [](MemoryHost& h) { setParameter(h, 1, -5.0f); }},
        InvalidCase{"FrameNaN", [](MemoryHost& h) { setParameter(h, 1, kNaN); }},
        // Above 2^24 (the program's limit too), even though the file is shorter than the frame.
        InvalidCase{"FrameAboveTwoTo24", [](MemoryHost& h) { setParameter(h, 1, 16777218.0f); }},
        InvalidCase{"OverlapNotBelowFrame",
                    [](MemoryHost& h) {
                        setParameter(h, 1, 1000.0f);
                        setParameter(h, 2, 2048.0f);
                        setParameter(h, 3, 1000.0f);
                    }},
        InvalidCase{"ThresholdNaN", [](MemoryHost& h) { setParameter(h, 0, kNaN); }},
        InvalidCase{"ThresholdInfinite", [](MemoryHost& h) { setParameter(h, 0, -kInf); }},
        InvalidCase{"ReplaceTwo", [](MemoryHost& h) { setParameter(h, 4, 2.0f); }},
        InvalidCase{"ReplaceMinusOne", [](MemoryHost& h) { setParameter(h, 4, -1.0f); }},
        InvalidCase{"ReplaceNaN", [](MemoryHost& h) { setParameter(h, 4, kNaN); }},
        InvalidCase{"NewFileWithOneTask", [](MemoryHost& h) { h.tasks.resize(1); }},
        InvalidCase{"NoInputBuffer", [](MemoryHost& h) { h.tasks[0].inputBuffer = nullptr; }},
        InvalidCase{"NoInputChannelArray",
                    [](MemoryHost& h) { static_cast<float**>(h.tasks[0].inputBuffer)[1] = nullptr; }},
        InvalidCase{"NoOutputBuffer", [](MemoryHost& h) { h.tasks[1].outputBuffer = nullptr; }},
        InvalidCase{"NoOutputChannelArray",
                    [](MemoryHost& h) { static_cast<float**>(h.tasks[1].outputBuffer)[0] = nullptr; }},
        InvalidCase{"NoOutputBufferReplace", [](MemoryHost& h) { h.tasks[0].outputBuffer = nullptr; }, true},
        InvalidCase{"NoChannels", [](MemoryHost& h) { h.tasks[0].numSourceChannels = 0; }},
        InvalidCase{"OutputTaskOfFewerChannels", [](MemoryHost& h) { giveOutputOneChannel(h.tasks[1]); }},
        InvalidCase{"ReplaceTaskOfFewerChannels", [](MemoryHost& h) { giveOutputOneChannel(h.tasks[0]); }, true},
        InvalidCase{"InputBufferSizeZero", [](MemoryHost& h) { h.tasks[0].sizeInputBuffer = 0; }},
        InvalidCase{"OutputBufferSizeNegative", [](MemoryHost& h) { h.tasks[1].sizeOutputBuffer = -1; }},
        InvalidCase{"SampleRateZero", [](MemoryHost& h) { h.tasks[0].sourceSampleRate = 0.0; }},
        InvalidCase{"SelectionBeyondTheFile", [](MemoryHost& h) { h.tasks[0].positionToProcessFrom = 5000.0; }},
        InvalidCase{"NegativeSelection", [](MemoryHost& h) { h.tasks[0].positionToProcessFrom = -1.0; }},
        InvalidCase{"FramesToProcessNaN",
                    [](MemoryHost& h) { h.tasks[0].numFramesToProcess = std::numeric_limits<double>::quiet_NaN(); }}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// The edges of the parameter domain that the run accepts.
TEST_F(OfflineRunTest, AcceptsTheEdgesOfTheParameterDomain) {
    struct Edge {
        const char* name;
        std::int32_t frame, segment, overlap;
    };
    for (const Edge e : {Edge{"SegmentOfTwo", 4000, 2, 1}, Edge{"SegmentOf65536", 4000, 65536, 0},
                         Edge{"FrameOf961", 961, 512, 128}, Edge{"FrameOf2To24", 16777216, 512, 128},
                         Edge{"OverlapJustBelowFrame", 1000, 2048, 999}, Edge{"NoOverlap", 4000, 512, 0}}) {
        ReferenceParameters p = smallParameters(e.frame);
        p.segmentLength = e.segment;
        p.segmentOverlap = e.overlap;
        const Channels input = {speechLike(6000, 1024, 0.01f, 97)};
        expectSameSamples(runJob(input, p), referenceRun(input, p), e.name);
        host->close();
        host.reset();
    }
}

}  // namespace
