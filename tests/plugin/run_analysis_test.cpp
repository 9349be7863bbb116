// The run's analysis as a host reads it through the vendor call, and the run options.
//
// The flags, waiting states and final profile read back must be those of the frame processor
// driven directly on the same frames (the plain reference run of offline_reference.h); the
// engine is deterministic, so they are compared exactly. The energies are checked against sums
// formed here from the samples and the flags, in another order, so within the rounding of a
// double sum of n terms (n·ε of the sum). Calls with bad sizes or pointers go to a guarded
// buffer whose bytes past the given size must stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/vendor_records.h"
#include "tests/plugin/memory_host.h"
#include "tests/plugin/offline_reference.h"

namespace {

using hushmark::testing::MemoryHost;
using hushmark::testing::PluginLibrary;
using hushmark::testing::ReferenceAnalysis;
using hushmark::testing::ReferenceParameters;
using hushmark::testing::referenceRun;
using hushmark::testing::speechLike;
using hushmark::testing::steadyNoise;

using Channels = std::vector<std::vector<float>>;

// Samples that neighbouring frames have in common. Frame k starts at k * (frameLength - kShared),
// so the expected positions, the input signals and the silence boundaries below all depend on this
// number matching the engine's.
constexpr std::int32_t kShared = 960;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// With these values frames start 4000 - 960 = 3040 samples apart and segments 512 - 128 = 384
// apart. A job of 20000 samples has frames at 0, 3040 and so on up to 18240, and the last one
// holds only 1760 samples, so a short final frame is covered too.
ReferenceParameters smallParameters() {
    ReferenceParameters p;
    p.frameLength = 4000;
    p.segmentLength = 512;
    p.segmentOverlap = 128;
    return p;
}

// One channel's record as read back, with its parts unpacked.
struct Record {
    // The header gives the counts and byte offsets from which readRecord fills the vectors. flags
    // and margins run through the whole channel, not per frame; a frame finds its part through its
    // firstSegment and segmentCount.
    ZelAnalysisHeader header{};
    std::vector<ZelFrameEntry> frames;
    std::vector<std::uint8_t> flags;
    // Stays empty when the run kept no margins, so compare its size with flags before indexing
    // both with the same segment number.
    std::vector<float> margins;
    std::vector<float> profile;
};

// A buffer of `size` bytes followed by guard bytes; size is also written as the record's size.
struct GuardedBuffer {
    // Bytes past the given size that must keep kPattern. A write that runs over by up to 64 bytes
    // lands in memory the vector owns and is found by guardIntact instead of corrupting the heap.
    static constexpr std::size_t kGuard = 64;
    static constexpr unsigned char kPattern = 0xA5;
    // Here size names the parameter, not the member, so the order in which the members are
    // initialised does not matter. The declared size is separate from the real one, which lets a
    // case claim far more room than it has.
    explicit GuardedBuffer(std::size_t size, std::uint64_t declared) : bytes(size + kGuard, kPattern), size(size) {
        // The first eight bytes are the record's size field. A buffer too small to hold them keeps
        // the plain pattern.
        if (size >= sizeof declared) std::memcpy(bytes.data(), &declared, sizeof declared);
    }
    // Looks only behind the given size; what was written inside it is left to the caller to judge.
    bool guardIntact() const {
        for (std::size_t i = size; i < bytes.size(); ++i) {
            if (bytes[i] != kPattern) return false;
        }
        return true;
    }
    // Whether nothing but the size field was touched.
    bool untouchedPastSize() const {
        // Starts at 8 to skip the size field and runs on through the guard, so this check includes
        // the one guardIntact makes for buffers of at least eight bytes.
        for (std::size_t i = 8; i < bytes.size(); ++i) {
            if (bytes[i] != kPattern) return false;
        }
        return true;
    }
    std::vector<unsigned char> bytes;
    std::size_t size;
};

// The tag travels in the index argument and the channel in value. The tests expect 1 when the
// whole record was written and 0 otherwise, even where the header alone was filled in.
VstIntPtr askAnalysis(MemoryHost& host, VstIntPtr channel, void* ptr) {
    return host.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, ptr);
}

// Asks twice: first with room for the header only, to learn requiredSize, then with a buffer of
// exactly that declared size. Pass a fresh Record, because margins is not cleared when the run
// kept none.
bool readRecord(MemoryHost& host, std::int32_t channel, Record& record) {
    ZelAnalysisHeader probe{};
    probe.size = sizeof probe;
    // The answer is not looked at, since it is 0 whenever the record is larger than its header.
    // What counts is whether requiredSize was filled in; it starts at 0, so a refused call fails
    // the next test.
    askAnalysis(host, channel, &probe);
    if (probe.requiredSize < sizeof probe) return false;
    // Storage in 64-bit words keeps the start aligned for the header's 64-bit fields. The division
    // rounds up: 1001 bytes need 126 words, which is 1008 bytes.
    std::vector<std::uint64_t> storage((probe.requiredSize + 7) / 8);
    std::memcpy(storage.data(), &probe.requiredSize, sizeof probe.requiredSize);  // size = requiredSize
    if (askAnalysis(host, channel, storage.data()) != 1) return false;
    const auto* base = reinterpret_cast<const unsigned char*>(storage.data());
    std::memcpy(&record.header, base, sizeof record.header);
    const ZelAnalysisHeader& h = record.header;
    // (An empty vector's data() may be null, which memcpy must not get even for 0 bytes.)
    record.frames.resize(static_cast<std::size_t>(h.frameCount));
    if (!record.frames.empty()) {
        std::memcpy(record.frames.data(), base + h.framesOffset, record.frames.size() * sizeof(ZelFrameEntry));
    }
    // One byte per segment, so segmentTotal is both the count and the length in bytes.
    record.flags.assign(base + h.flagsOffset, base + h.flagsOffset + h.segmentTotal);
    // An offset of 0 means that the record has no margins; reading there would take the header's
    // own bytes for floats.
    if (h.marginsOffset != 0 && h.segmentTotal > 0) {
        record.margins.resize(h.segmentTotal);
        std::memcpy(record.margins.data(), base + h.marginsOffset, h.segmentTotal * sizeof(float));
    }
    record.profile.resize(static_cast<std::size_t>(h.profileBins));
    if (!record.profile.empty()) {
        std::memcpy(record.profile.data(), base + h.profileOffset, record.profile.size() * sizeof(float));
    }
    return true;
}

// Gives the options for the runs that follow. A run already finished keeps its analysis as it was,
// so call this before runJob or run.
bool setRunOptions(MemoryHost& host, std::uint32_t flags, std::int32_t threads = MemoryHost::testThreads()) {
    return host.setRunOptions(flags, threads);
}

// Owns the library and one host per test. A test calls makeHost once, sets options or faults on
// the returned host, runs it and then reads records from it.
class RunAnalysisTest : public ::testing::Test {
protected:
    // The host is empty if a test stopped before makeHost, hence the check.
    void TearDown() override {
        if (host) host->close();
    }
    // Parameters 0 to 3 are threshold, frame length, segment length and overlap, passed in their
    // plain units as floats. The returned reference stays valid until the end of the test or the
    // next makeHost, which replaces the host.
    MemoryHost& makeHost(Channels channels, const ReferenceParameters& p) {
        host = std::make_unique<MemoryHost>(std::move(channels), p.sampleRate);
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be
        // used in a function that returns a reference.
        EXPECT_NE(host->create(library.entry()), nullptr);
        host->maxReads = 1'000'000;
        host->setParameter(0, p.threshold);
        host->setParameter(1, static_cast<float>(p.frameLength));
        host->setParameter(2, static_cast<float>(p.segmentLength));
        host->setParameter(3, static_cast<float>(p.segmentOverlap));
        // Neither block size divides the 3040-sample distance between frames, so the blocks do not
        // line up with the frames and a result that depended on such alignment would show.
        host->readBlock = 1000;
        host->writeBlock = 3000;
        return *host;
    }
    // Declared before host so that it is destroyed after it: the effect's code comes from this
    // library and must outlive the host that uses it.
    PluginLibrary library{HUSHMARK_PLUGIN_PATH};
    std::unique_ptr<MemoryHost> host;
};

// ---- the analysis equals what the frame processor finds --------------------------------------

struct AnalysisCase {
    const char* name;
    std::int32_t length;
    // Selects both the input made by makeInput and the counts of waiting and uncleaned frames
    // expected at the end of the test, so a new signal needs an entry in both places.
    enum Signal { noiseFromStart, firstFramesWait, noNoise, stereoOneSilent, selection, silenceThenWait,
                  silenceThenLastFrame } signal;
};

// Returns one vector per channel, each c.length samples long. The seeds are fixed, so each run of
// the tests sees the same samples, and they differ between channels, so mixed-up channels would
// not compare equal.
Channels makeInput(const AnalysisCase& c, const ReferenceParameters& p) {
    switch (c.signal) {
        case AnalysisCase::noiseFromStart:
            return {speechLike(c.length, 1024, 0.01f, 31)};
        case AnalysisCase::firstFramesWait: {
            // Steady noise over frames 0 to 2 (no noise-only segment), speech from frame 3 on.
            std::vector<float> s = speechLike(c.length, 1024, 0.01f, 32);
            const std::vector<float> n = steadyNoise(c.length, 0.01f, 132);
            // 3 * 3040 + 960 = 10080 samples, which is where frame 2 ends (6080 + 4000). Frame 3
            // starts at 9120, so its first 960 samples are still steady noise.
            std::copy_n(n.begin(), 3 * (p.frameLength - kShared) + kShared, s.begin());
            return {s};
        }
        case AnalysisCase::noNoise:
            return {steadyNoise(c.length, 0.2f, 33)};
        case AnalysisCase::stereoOneSilent:
            return {speechLike(c.length, 1024, 0.01f, 34), std::vector<float>(static_cast<std::size_t>(c.length), 0.0f)};
        case AnalysisCase::selection:
            return {speechLike(c.length, 1024, 0.01f, 35), speechLike(c.length, 1024, 0.01f, 36)};
        case AnalysisCase::silenceThenWait: {
            // Digital silence over frames 0 and 1, steady noise over 2 to 4, speech from 5 on: all
            // five wait and are cleaned with frame 5's profile.
            const std::int32_t step = p.frameLength - kShared;
            std::vector<float> s = speechLike(c.length, 1024, 0.01f, 37);
            const std::vector<float> n = steadyNoise(c.length, 0.01f, 137);
            // Copies positions 6080 to 16160, the start of frame 2 to the end of frame 4.
            std::copy(n.begin() + 2 * step, n.begin() + 5 * step + kShared, s.begin() + 2 * step);
            // Must come after the copy. Silence reaches to 7040, the end of frame 1, and so
            // overwrites the first 960 samples of the noise; the other way round, frame 1 would
            // end in noise and not be silent.
            std::fill(s.begin(), s.begin() + 2 * step + kShared, 0.0f);
            return {s};
        }
        case AnalysisCase::silenceThenLastFrame: {
            // Digital silence up to the last frame, which makes the profile: every frame before
            // it comes out as it went in.
            std::vector<float> s = speechLike(c.length, 1024, 0.01f, 38);
            std::fill(s.begin(), s.end() - (p.frameLength - kShared), 0.0f);
            return {s};
        }
    }
    return {};
}

// Takes makeHost and the closing of the host from the fixture and adds the case as parameter; each
// case is one job checked channel by channel.
class AnalysisMatchesTest : public RunAnalysisTest, public ::testing::WithParamInterface<AnalysisCase> {};

// Runs the same samples through the reference and through the plug-in, then walks the frames of
// each channel, carrying the next owned position and the next segment number along to prove that
// nothing is skipped or counted twice.
TEST_P(AnalysisMatchesTest, FlagsAndProfileOfTheFrameProcessor) {
    const AnalysisCase c = GetParam();
    const ReferenceParameters p = smallParameters();
    const Channels input = makeInput(c, p);
    // The selection covers samples 3100 to 16100 of a 20000-sample input. The reference gets just
    // that cut, so its positions count from 0, while the record's positions count from the start
    // of the source.
    const std::int32_t first = c.signal == AnalysisCase::selection ? 3100 : 0;
    const std::int32_t length = c.signal == AnalysisCase::selection ? 13000 : c.length;
    Channels job;
    for (const auto& channel : input) job.emplace_back(channel.begin() + first, channel.begin() + first + length);
    std::vector<ReferenceAnalysis> expected;
    const Channels cleaned = referenceRun(job, p, &expected);

    MemoryHost& h = makeHost(input, p);
    if (c.signal == AnalysisCase::selection) {
        h.selectionStart = first;
        h.selectionLength = length;
    }
    // Margins are needed for the comparison of each flag with the threshold further down; without
    // this option the size check on r.margins would stop the test.
    ASSERT_TRUE(setRunOptions(h, ZEL_RUN_KEEP_MARGINS));
    ASSERT_TRUE(h.runJob());
    const Channels& written = h.output();

    const std::int32_t hop = p.segmentLength - p.segmentOverlap;
    for (std::size_t ch = 0; ch < job.size(); ++ch) {
        SCOPED_TRACE(std::string(c.name) + ", channel " + std::to_string(ch));
        Record r;
        ASSERT_TRUE(readRecord(h, static_cast<std::int32_t>(ch), r));
        const ZelAnalysisHeader& hd = r.header;
        const ReferenceAnalysis& e = expected[ch];
        EXPECT_EQ(hd.version, static_cast<std::uint32_t>(ZEL_ANALYSIS_VERSION));
        EXPECT_EQ(hd.runState, ZEL_RUN_COMPLETED);
        EXPECT_EQ(hd.channel, static_cast<std::int32_t>(ch));
        EXPECT_EQ(hd.channelCount, static_cast<std::int32_t>(job.size()));
        EXPECT_EQ(hd.sampleRate, p.sampleRate);
        EXPECT_EQ(hd.firstSample, first);
        EXPECT_EQ(hd.length, length);
        // Compared exactly: the threshold must come back as the same float that was set, as the
        // flags are checked against it.
        EXPECT_EQ(hd.threshold, p.threshold);
        EXPECT_EQ(hd.frameLength, p.frameLength);
        EXPECT_EQ(hd.segmentLength, p.segmentLength);
        EXPECT_EQ(hd.segmentOverlap, p.segmentOverlap);
        EXPECT_EQ(hd.fftSize, e.fftSize);
        EXPECT_EQ(hd.profileBins, static_cast<std::int32_t>(e.profile.size()));
        EXPECT_EQ(r.profile, e.profile);
        ASSERT_EQ(r.frames.size(), e.frames.size());
        // An ASSERT, because the loop below indexes both vectors with the same number.
        ASSERT_EQ(r.margins.size(), r.flags.size());

        std::int64_t nextOwned = first;
        std::uint64_t segment = 0;
        for (std::size_t k = 0; k < r.frames.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const ZelFrameEntry& f = r.frames[k];
            const auto& ef = e.frames[k];
            const std::int64_t start = static_cast<std::int64_t>(k) * (p.frameLength - kShared);
            EXPECT_EQ(f.firstSample, first + start);
            // Full length for all frames but those that reach the job's end: in a job of 20000,
            // frame 6 starts at 18240 and has 1760 samples.
            EXPECT_EQ(f.length, std::min<std::int64_t>(p.frameLength, length - start));
            EXPECT_EQ(f.segmentCount, ef.segmentCount);
            // firstSegment must equal the sum of the segment counts before this frame. It is an
            // ASSERT since r.flags is indexed from here, and a shifted start would make each later
            // comparison meaningless.
            ASSERT_EQ(f.firstSegment, segment);
            const bool anyNoise = std::find(ef.flags.begin(), ef.flags.end(), 1) != ef.flags.end();
            EXPECT_EQ((f.state & ZEL_FRAME_NOISE) != 0, anyNoise);
            EXPECT_EQ((f.state & ZEL_FRAME_WAITED) != 0, ef.waited);
            EXPECT_EQ((f.state & ZEL_FRAME_UNCLEANED) != 0, ef.uncleaned);
            for (std::int32_t s = 0; s < f.segmentCount; ++s) {
                const std::size_t at = segment + static_cast<std::size_t>(s);
                EXPECT_EQ(r.flags[at], ef.flags[static_cast<std::size_t>(s)]) << "segment " << s;
                // The flag is exactly the comparison of the margin with the threshold.
                EXPECT_EQ(r.flags[at] == 1, r.margins[at] >= p.threshold) << "segment " << s;
            }
            segment += static_cast<std::uint64_t>(f.segmentCount);

            // The owned positions tile the job; noise positions and energies from the flags.
            EXPECT_EQ(f.ownedStart, nextOwned);
            nextOwned = f.ownedStart + f.ownedLength;
            std::vector<bool> noise(static_cast<std::size_t>(f.length), false);
            for (std::int32_t s = 0; s < f.segmentCount; ++s) {
                if (ef.flags[static_cast<std::size_t>(s)] != 1) continue;
                // Segment s covers 512 samples from s * 384, cut off at the frame's end. A sample
                // is noise if any segment over it is flagged: with only segment 1 flagged, 384 to
                // 895 are marked, including 384 to 511, which segment 0 covers as well.
                for (std::int64_t j = s * hop; j < std::min<std::int64_t>(s * hop + p.segmentLength, f.length); ++j) {
                    noise[static_cast<std::size_t>(j)] = true;
                }
            }
            std::int64_t noiseSamples = 0;
            double in[2] = {0, 0};
            double out[2] = {0, 0};
            // q is a position in the source and needs two different offsets. In the selection
            // case, frame 1 starts at 3100 + 3040 = 6140, so q = 7000 is sample 860 of the frame
            // but sample 3900 of the job.
            for (std::int64_t q = f.ownedStart; q < f.ownedStart + f.ownedLength; ++q) {
                const bool isNoise = noise[static_cast<std::size_t>(q - f.firstSample)];
                noiseSamples += isNoise ? 1 : 0;
                const double x = job[ch][static_cast<std::size_t>(q - first)];
                const double y = cleaned[ch][static_cast<std::size_t>(q - first)];
                // Slot 0 collects the noise positions, slot 1 all others.
                in[isNoise ? 0 : 1] += x * x;
                out[isNoise ? 0 : 1] += y * y;
            }
            EXPECT_EQ(f.noiseSamples, noiseSamples);
            const double n = f.ownedLength;
            // For about 3000 owned samples the tolerance is below 1e-12 of the sum. For a silent
            // channel it is 0, so there the energy must be exactly 0.
            EXPECT_NEAR(f.noiseInputEnergy, in[0], n * kEpsilon * in[0]);
            EXPECT_NEAR(f.otherInputEnergy, in[1], n * kEpsilon * in[1]);
            EXPECT_NEAR(f.noiseOutputEnergy, out[0], n * kEpsilon * out[0]);
            EXPECT_NEAR(f.otherOutputEnergy, out[1], n * kEpsilon * out[1]);
            // The last frame has no successor to fade into, so it counts as followed by an
            // uncleaned one.
            const bool nextUncleaned = k + 1 == r.frames.size() || (r.frames[k + 1].state & ZEL_FRAME_UNCLEANED) != 0;
            if ((f.state & ZEL_FRAME_UNCLEANED) != 0 && nextUncleaned) {
                // It came out as it went in, and so did the frame it fades into, so its energies
                // are formed from the same numbers (before a cleaned frame, its owned samples
                // end in the cross-fade into that frame's cleaned ones).
                EXPECT_EQ(f.noiseOutputEnergy, f.noiseInputEnergy);
                EXPECT_EQ(f.otherOutputEnergy, f.otherInputEnergy);
            }
        }
        // Together with the check on each ownedStart this shows that the owned ranges cover the
        // job to its last sample, without gap or overlap.
        EXPECT_EQ(nextOwned, first + length);
        EXPECT_EQ(hd.segmentTotal, segment);
        // The case shows what it is named for.
        std::int32_t waited = 0, uncleaned = 0;
        for (const ZelFrameEntry& f : r.frames) {
            waited += (f.state & ZEL_FRAME_WAITED) != 0 ? 1 : 0;
            uncleaned += (f.state & ZEL_FRAME_UNCLEANED) != 0 ? 1 : 0;
        }
        const auto frames = static_cast<std::int32_t>(r.frames.size());
        // In the stereo case only channel 1 is silent; channel 0 must still find its noise, which
        // shows that channels do not share a profile.
        const bool neverFinds = c.signal == AnalysisCase::noNoise || (c.signal == AnalysisCase::stereoOneSilent && ch == 1);
        if (neverFinds) {
            EXPECT_EQ(uncleaned, frames);
            EXPECT_EQ(hd.profileBins, 0);
        } else if (c.signal == AnalysisCase::silenceThenLastFrame) {
            // All frames but the last waited and still came out unchanged, so waiting does not by
            // itself mean that a frame is cleaned later.
            EXPECT_EQ(waited, frames - 1);
            EXPECT_EQ(uncleaned, frames - 1);
        } else {
            EXPECT_EQ(uncleaned, 0);
            // Waiting frames here are cleaned in the end, which is why none may be marked
            // uncleaned: frames 0 to 2 wait in the first case, frames 0 to 4 in the second.
            const std::int32_t waits = c.signal == AnalysisCase::firstFramesWait ? 3
                                       : c.signal == AnalysisCase::silenceThenWait ? 5
                                                                                   : 0;
            EXPECT_EQ(waited, waits);
        }
    }
    // The output the analysis describes is the run's own.
    for (std::size_t ch = 0; ch < job.size(); ++ch) {
        // The result is read from index 0 of the output, also for the selection, although that job
        // starts at sample 3100 of the source.
        const std::vector<float> got(written[ch].begin(), written[ch].begin() + length);
        EXPECT_EQ(got, cleaned[ch]) << c.name << " channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, AnalysisMatchesTest,
                         ::testing::Values(AnalysisCase{"NoiseFromTheStart", 20000, AnalysisCase::noiseFromStart},
                                           AnalysisCase{"FirstFramesWait", 24000, AnalysisCase::firstFramesWait},
                                           AnalysisCase{"NoNoise", 20000, AnalysisCase::noNoise},
                                           AnalysisCase{"StereoOneSilentChannel", 20000,
                                                        AnalysisCase::stereoOneSilent},
                                           AnalysisCase{"Selection", 20000, AnalysisCase::selection},
                                           AnalysisCase{"SilenceThenWaitingFrames", 30000,
                                                        AnalysisCase::silenceThenWait},
                                           AnalysisCase{"SilenceUntilTheLastFrame", 20000,
                                                        AnalysisCase::silenceThenLastFrame}),
                         [](const ::testing::TestParamInfo<AnalysisCase>& info) { return std::string(info.param.name); });

// Keeping the margins changes no sample; without the option the record has none.
TEST_F(RunAnalysisTest, MarginsAreKeptOnlyWhenAskedAndChangeNothing) {
    const ReferenceParameters p = smallParameters();
    const Channels input = {speechLike(20000, 1024, 0.01f, 40)};
    MemoryHost& h = makeHost(input, p);
    ASSERT_TRUE(h.runJob());
    // A copy, not a reference, since the second run writes the output that is compared with it.
    const Channels plain = h.output();
    Record without;
    ASSERT_TRUE(readRecord(h, 0, without));
    EXPECT_EQ(without.header.marginsOffset, 0u);
    ASSERT_TRUE(setRunOptions(h, ZEL_RUN_KEEP_MARGINS));
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.output(), plain);
    Record with;
    ASSERT_TRUE(readRecord(h, 0, with));
    EXPECT_NE(with.header.marginsOffset, 0u);
    EXPECT_EQ(with.flags, without.flags);
    EXPECT_EQ(with.margins.size(), with.flags.size());
    // The margins take one float per segment, so keeping them must enlarge the record that a host
    // has to make room for.
    EXPECT_GT(with.header.requiredSize, without.header.requiredSize);
}

// An analyse-only run reads everything, writes nothing and finds what a full run finds.
TEST_F(RunAnalysisTest, AnalyseOnlyRunFindsWhatTheFullRunFindsAndWritesNothing) {
    const ReferenceParameters p = smallParameters();
    AnalysisCase c{"", 24000, AnalysisCase::firstFramesWait};
    Channels input = makeInput(c, p);
    // Its frames must be marked uncleaned in the analyse-only run as well, although that run puts
    // out nothing; the comparison of the states below checks this.
    input.push_back(steadyNoise(24000, 0.2f, 41));  // a channel that never finds noise
    MemoryHost& h = makeHost(input, p);
    ASSERT_TRUE(h.runJob());
    std::vector<Record> full(2);
    for (std::int32_t ch = 0; ch < 2; ++ch) ASSERT_TRUE(readRecord(h, ch, full[static_cast<std::size_t>(ch)]));
    // No options were set before this run, so the record shows the default flags.
    EXPECT_EQ(full[0].header.runFlags, 0u);

    // Emptied so that the checks after the second run see only that run's calls; the full run
    // before it has filled both lists.
    h.writes.clear();
    h.reads.clear();
    ASSERT_TRUE(setRunOptions(h, ZEL_RUN_ANALYSE_ONLY));
    ASSERT_TRUE(h.run());
    EXPECT_TRUE(h.writes.empty());
    ASSERT_FALSE(h.reads.empty());
    // The position stands at the end of the 24000 samples, so the source was read to its end even
    // though nothing is written.
    EXPECT_EQ(h.sourceTask().readPosition, 24000.0);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        Record r;
        ASSERT_TRUE(readRecord(h, static_cast<std::int32_t>(ch), r));
        EXPECT_EQ(r.header.runFlags, static_cast<std::uint32_t>(ZEL_RUN_ANALYSE_ONLY));
        EXPECT_EQ(r.flags, full[ch].flags);
        EXPECT_EQ(r.profile, full[ch].profile);
        EXPECT_EQ(r.header.fftSize, full[ch].header.fftSize);
        ASSERT_EQ(r.frames.size(), full[ch].frames.size());
        for (std::size_t k = 0; k < r.frames.size(); ++k) {
            const ZelFrameEntry& a = r.frames[k];
            const ZelFrameEntry& b = full[ch].frames[k];
            EXPECT_EQ(a.state, b.state) << "frame " << k;
            EXPECT_EQ(a.noiseSamples, b.noiseSamples) << "frame " << k;
            EXPECT_EQ(a.noiseInputEnergy, b.noiseInputEnergy) << "frame " << k;
            EXPECT_EQ(a.otherInputEnergy, b.otherInputEnergy) << "frame " << k;
            // Exactly 0 and not the input energy: with no output there is nothing to sum, even for
            // frames that a full run passes through unchanged.
            EXPECT_EQ(a.noiseOutputEnergy, 0.0) << "frame " << k;
            EXPECT_EQ(a.otherOutputEnergy, 0.0) << "frame " << k;
        }
    }
}

// ---- the vendor call with bad arguments -------------------------------------------------------

TEST_F(RunAnalysisTest, BeforeAnyRunAndAfterAFailedRunTheHeaderSaysSo) {
    const ReferenceParameters p = smallParameters();
    MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 42)}, p);
    ZelAnalysisHeader header{};
    header.size = sizeof header;
    // Before a run the record is just its header, so a header-sized buffer is already enough for
    // the answer 1.
    EXPECT_EQ(askAnalysis(h, 0, &header), 1);
    EXPECT_EQ(header.runState, ZEL_RUN_NONE);
    EXPECT_EQ(header.requiredSize, sizeof header);
    EXPECT_EQ(header.frameCount, 0);

    h.readFault = hushmark::testing::ReadFault::answerFalse;
    h.readFaultAt = 2;
    EXPECT_FALSE(h.runJob());
    // Cleared so that values left by the first call cannot satisfy the checks that follow.
    header = ZelAnalysisHeader{};
    header.size = sizeof header;
    EXPECT_EQ(askAnalysis(h, 0, &header), 1);
    EXPECT_EQ(header.runState, ZEL_RUN_FAILED);
    // A failed run reports no frames, so a host cannot take the part done before the failure for a
    // result.
    EXPECT_EQ(header.frameCount, 0);
    EXPECT_EQ(header.segmentTotal, 0u);
}

struct SizeCase {
    const char* name;
    std::size_t bytes;       // bytes the host really has
    std::int64_t declared;   // the size it declares; -1: the record's required size, -2: required - 1,
                             // -3: the largest 64-bit size
    VstIntPtr channel;
    // The buffer is still built and checked in this case, but the call gets a null pointer in its
    // place.
    bool nullPointer;
    VstIntPtr answer;
    // Separate from answer: a size that holds the header but not the whole record gives answer 0
    // with the header filled in, which is how a host learns requiredSize.
    bool headerWritten;
};

class AnalysisSizeTest : public RunAnalysisTest, public ::testing::WithParamInterface<SizeCase> {};

// First reads a good record to learn its true size, then turns the case's code into a declared
// size and makes the one call under test.
TEST_P(AnalysisSizeTest, AnswersAndWritesOnlyWithinTheSize) {
    const SizeCase c = GetParam();
    const ReferenceParameters p = smallParameters();
    // Two channels, so that 2 is the first channel number the run does not have.
    MemoryHost& h = makeHost({speechLike(20000, 1024, 0.01f, 43), speechLike(20000, 1024, 0.01f, 44)}, p);
    ASSERT_TRUE(h.runJob());
    Record whole;
    ASSERT_TRUE(readRecord(h, 0, whole));
    const std::uint64_t required = whole.header.requiredSize;
    const std::uint64_t declared = c.declared == -1   ? required
                                   : c.declared == -2 ? required - 1
                                   : c.declared == -3 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(c.declared);
    // For these two codes the real size follows the declared one, so the guard begins exactly
    // where the host's room ends. The table's own byte count, 0 there, is not used.
    const std::size_t bytes = c.declared == -1 || c.declared == -2 ? static_cast<std::size_t>(declared) : c.bytes;
    GuardedBuffer buffer(bytes, declared);
    const VstIntPtr answer = askAnalysis(h, c.channel, c.nullPointer ? nullptr : buffer.bytes.data());
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(buffer.guardIntact());
    if (!c.headerWritten) {
        EXPECT_TRUE(buffer.untouchedPastSize());
    } else {
        ZelAnalysisHeader header{};
        std::memcpy(&header, buffer.bytes.data(), sizeof header);
        EXPECT_EQ(header.size, declared);  // the host's field comes back as it was
        EXPECT_EQ(header.requiredSize, required);
        EXPECT_EQ(header.runState, ZEL_RUN_COMPLETED);
    }
}

// Signed, to match the declared field, whose negative values are codes. Being a constant, it may
// also initialise the unsigned byte count inside braces, where a variable would be a narrowing
// error.
constexpr std::int64_t kHeaderSize = sizeof(ZelAnalysisHeader);

// The address-space case declares the largest size over a 16-byte buffer, so a plain test for
// enough room would pass and write past it. Channel 2^32 becomes 0, a valid channel, if cut to 32
// bits, so the answer 0 proves that the full value is checked; where VstIntPtr has 32 bits, -7
// takes its place.
INSTANTIATE_TEST_SUITE_P(
    Calls, AnalysisSizeTest,
    ::testing::Values(SizeCase{"NullPointer", 256, 256, 0, true, 0, false},
                      SizeCase{"SizeZero", 16, 0, 0, false, 0, false},
                      SizeCase{"SizeSeven", 16, 7, 0, false, 0, false},
                      SizeCase{"SizeBelowTheHeader", kHeaderSize - 1, kHeaderSize - 1, 0, false, 0, false},
                      SizeCase{"HeaderOnly", kHeaderSize, kHeaderSize, 0, false, 0, true},
                      SizeCase{"OneByteShort", 0, -2, 0, false, 0, true},
                      SizeCase{"Exact", 0, -1, 0, false, 1, true},
                      SizeCase{"SizeBeyondTheAddressSpace", 16, -3, 0, false, 0, false},
                      SizeCase{"NegativeChannel", kHeaderSize, kHeaderSize, -1, false, 0, false},
                      SizeCase{"ChannelTheRunDidNotHave", kHeaderSize, kHeaderSize, 2, false, 0, false},
                      SizeCase{"ChannelBeyond32Bits", kHeaderSize, kHeaderSize,
                               sizeof(VstIntPtr) > 4 ? static_cast<VstIntPtr>(std::int64_t{1} << 32) : -7, false, 0,
                               false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// A completed run comes first, so there is an analysis that a wrongly accepted tag could hand out.
// The tags include the direct neighbour of the analysis tag and a negative one.
TEST_F(RunAnalysisTest, UnknownTagsAnswerZeroAndTouchNothing) {
    MemoryHost& h = makeHost({speechLike(8000, 1024, 0.01f, 45)}, smallParameters());
    ASSERT_TRUE(h.runJob());
    for (const VstInt32 tag : {0, 1, ZEL_VENDOR_ANALYSIS + 1, static_cast<VstInt32>(0x5A454C70), -1}) {
        GuardedBuffer buffer(256, 256);
        EXPECT_EQ(h.dispatch(effVendorSpecific, tag, 0, buffer.bytes.data()), 0) << tag;
        EXPECT_TRUE(buffer.untouchedPastSize()) << tag;
    }
}

// ---- run options ---------------------------------------------------------------------------

struct OptionsCase {
    const char* name;
    // The size the record declares. The object passed is an ordinary ZelRunOptions, whatever
    // stands here.
    std::uint64_t size;
    std::uint32_t version;
    std::int32_t threads;
    std::uint32_t flags;
    std::uint32_t reserved;
    // The dispatcher's value argument, which is not part of the record; the call is refused unless
    // it is 0.
    VstIntPtr value;
    VstIntPtr answer;
};

class RunOptionsTest : public RunAnalysisTest, public ::testing::WithParamInterface<OptionsCase> {};

// A refused record changes nothing: the run after it keeps no margins (the options before it
// were the defaults); a taken one with KEEP_MARGINS makes the next run keep them.
TEST_P(RunOptionsTest, TakenOnlyWhenValid) {
    const OptionsCase c = GetParam();
    MemoryHost& h = makeHost({speechLike(8000, 1024, 0.01f, 46)}, smallParameters());
    // Filled by position, so the order must follow the fields of ZelRunOptions.
    ZelRunOptions options{c.size, c.version, c.threads, c.flags, c.reserved};
    EXPECT_EQ(h.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, c.value, &options), c.answer);
    ASSERT_TRUE(h.runJob());
    Record r;
    ASSERT_TRUE(readRecord(h, 0, r));
    // Every row sets KEEP_MARGINS, so a refused record that was taken over all the same would show
    // up as margins in the next run.
    const bool keeps = c.answer == 1 && (c.flags & ZEL_RUN_KEEP_MARGINS) != 0;
    EXPECT_EQ(r.header.marginsOffset != 0, keeps);
}

constexpr std::uint64_t kOptionsSize = sizeof(ZelRunOptions);

// Each refused row has one thing wrong, so it tests one rule. The limits are met from both sides:
// 256 threads are taken and 257 refused. The larger record declares 16 bytes more than the object
// has, so only the known fields may be read from it.
INSTANTIATE_TEST_SUITE_P(
    Records, RunOptionsTest,
    ::testing::Values(OptionsCase{"Valid", kOptionsSize, 1, 4, ZEL_RUN_KEEP_MARGINS, 0, 0, 1},
                      OptionsCase{"LargerFromALaterVersion", kOptionsSize + 16, 2, 0, ZEL_RUN_KEEP_MARGINS, 0, 0, 1},
                      OptionsCase{"AllThreads", kOptionsSize, 1, 256, ZEL_RUN_KEEP_MARGINS, 0, 0, 1},
                      OptionsCase{"TooSmall", kOptionsSize - 1, 1, 0, ZEL_RUN_KEEP_MARGINS, 0, 0, 0},
                      OptionsCase{"VersionZero", kOptionsSize, 0, 0, ZEL_RUN_KEEP_MARGINS, 0, 0, 0},
                      OptionsCase{"TooManyThreads", kOptionsSize, 1, 257, ZEL_RUN_KEEP_MARGINS, 0, 0, 0},
                      OptionsCase{"NegativeThreads", kOptionsSize, 1, -1, ZEL_RUN_KEEP_MARGINS, 0, 0, 0},
                      OptionsCase{"UnknownFlag", kOptionsSize, 1, 0, ZEL_RUN_KEEP_MARGINS | 4u, 0, 0, 0},
                      OptionsCase{"ReservedSet", kOptionsSize, 1, 0, ZEL_RUN_KEEP_MARGINS, 1, 0, 0},
                      OptionsCase{"NonzeroValue", kOptionsSize, 1, 0, ZEL_RUN_KEEP_MARGINS, 0, 1, 0}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// No run is needed here: the call must answer 0 without reading through the pointer.
TEST_F(RunAnalysisTest, RunOptionsWithANullPointerAnswerZero) {
    MemoryHost& h = makeHost({speechLike(8000, 1024, 0.01f, 47)}, smallParameters());
    EXPECT_EQ(h.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, nullptr), 0);
}

}  // namespace
