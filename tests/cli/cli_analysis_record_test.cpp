// The checks of the plug-in's analysis record (a plug-in is outside code: its record is read only
// after every size, offset and count in it has been checked). A small valid record, then one fault
// at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "cli/run_analysis.h"

namespace hushmark::cli {
namespace {

// Two frames of one channel (of two) in a job of 1000 samples: frame 0 at 0 (600 samples, owns
// 0..519), frame 1 at 440 (560 samples, owns 520..999); segments of 200 with a hop of 150, four
// per frame; frame 1's first two segments taken as noise; a profile of 4 bins.
struct Record {
    // The empty braces zero every field the constructor does not set. marginsOffset is one of
    // them, so this record has no margin table and must still be accepted.
    ZelAnalysisHeader header{};
    ZelFrameEntry frames[2]{};
    std::uint8_t flags[8]{};
    // Must stay the last member: NoNoiseGivesNoNoiseLevel cuts the profile off by passing
    // offsetof(Record, profile) as the record's size.
    float profile[4]{};

    Record() {
        ZelAnalysisHeader& h = header;
        h.size = sizeof(Record);
        // Has to equal the size handed to parseAnalysis, so a test that shortens the record
        // changes both.
        h.requiredSize = sizeof(Record);
        h.version = ZEL_ANALYSIS_VERSION;
        h.runState = ZEL_RUN_COMPLETED;
        h.channel = 1;
        h.channelCount = 2;
        h.sampleRate = 8000.0;
        h.length = 1000;
        h.threshold = 5.0f;
        h.frameLength = 600;
        h.segmentLength = 200;
        // The hop is 200 - 50 = 150, so a frame's segments start at 0, 150, 300 and 450 within it.
        // The last one reaches 650, past the end of both frames (600 and 560 samples).
        h.segmentOverlap = 50;
        h.frameCount = 2;
        h.fftSize = 8;
        h.profileBins = 4;
        h.segmentTotal = 8;
        h.framesOffset = offsetof(Record, frames);
        h.flagsOffset = offsetof(Record, flags);
        h.profileOffset = offsetof(Record, profile);
        // The frames share positions 440..599, and ownership passes from one to the other in the
        // middle, at 520. The last four values are energies: noise before and after, then the rest
        // before and after. Over both frames the rest sums to 52 + 18 = 70 before and 50 + 18 = 68
        // after.
        frames[0] = {0, 600, 4, 0, ZEL_FRAME_WAITED, 520, 0, 0, 0.0, 0.0, 52.0, 50.0};
        frames[1] = {440, 560, 4, 4, ZEL_FRAME_NOISE, 480, 520, 300, 3.0, 0.03, 18.0, 18.0};
        // Flags are indexed across the whole channel: frame 1's first segment is number 4, so its
        // first two are 4 and 5.
        flags[4] = flags[5] = 1;
        for (float& p : profile) p = 2.0f;
    }
};

// The expected channel, channel count and length are fixed here to match the constructor, so a
// fault put in the header shows up as a mismatch. The size is separate from the record's own
// fields, which lets a test claim fewer bytes than the object has.
std::optional<ChannelAnalysis> parse(const Record& r, std::string& problem, std::size_t size = sizeof(Record)) {
    return parseAnalysis(&r, size, 1, 2, 1000, problem);
}

TEST(AnalysisRecordChecks, AValidRecordAndItsFigures) {
    const Record r;
    std::string problem;
    const auto a = parse(r, problem);
    ASSERT_TRUE(a) << problem;
    EXPECT_EQ(a->frames.size(), 2u);
    EXPECT_EQ(a->noiseFlags, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(a->profile.size(), 4u);
    const ChannelFigures f = figuresOf(*a);
    EXPECT_EQ(f.noiseSamples, 300);
    EXPECT_DOUBLE_EQ(f.noiseShare, 0.3);
    EXPECT_DOUBLE_EQ(f.noiseBeforeDb, 10.0 * std::log10(3.0 / 300.0));    // -20 dB
    EXPECT_DOUBLE_EQ(f.noiseAfterDb, 10.0 * std::log10(0.03 / 300.0));    // -40 dB
    // Both energies cover the same samples, so the change needs no division by their number; the
    // level below divides by the 1000 - 300 = 700 samples that are not noise.
    EXPECT_DOUBLE_EQ(f.otherChangeDb, 10.0 * std::log10(68.0 / 70.0));
    EXPECT_DOUBLE_EQ(f.otherBeforeDb, 10.0 * std::log10(70.0 / 700.0));
    EXPECT_EQ(f.waitedFrames, 1);
    EXPECT_EQ(f.uncleanedFrames, 0);
    EXPECT_TRUE(f.noiseFound);
}

// A channel in which nothing was found: no noise level at all (NaN, not -inf or 0), and the
// share is 0.
TEST(AnalysisRecordChecks, NoNoiseGivesNoNoiseLevel) {
    Record r;
    // Frame 1 keeps its noise energies of 3.0 and 0.03, so the missing level has to follow from
    // the sample count, not from a zero energy.
    r.frames[1].noiseSamples = 0;
    r.frames[1].state = ZEL_FRAME_WAITED | ZEL_FRAME_UNCLEANED;
    r.frames[0].state |= ZEL_FRAME_UNCLEANED;
    r.flags[4] = r.flags[5] = 0;
    r.header.profileBins = 0;
    // With no bins the record ends where the profile would begin. profileOffset then equals the
    // record's size, which is accepted for an empty table.
    r.header.requiredSize = offsetof(Record, profile);
    std::string problem;
    const auto a = parse(r, problem, offsetof(Record, profile));
    ASSERT_TRUE(a) << problem;
    const ChannelFigures f = figuresOf(*a);
    EXPECT_FALSE(f.noiseFound);
    EXPECT_EQ(f.noiseShare, 0.0);
    EXPECT_TRUE(std::isnan(f.noiseBeforeDb));
    EXPECT_TRUE(std::isnan(f.noiseChangeDb));
    EXPECT_EQ(f.uncleanedFrames, 2);
}

struct FaultCase {
    const char* name;
    std::function<void(Record&)> fault;
    const char* problem;
    // Comes last and has a default, so that only a case about the size itself has to give one.
    std::size_t size = sizeof(Record);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// object's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class AnalysisRecordChecksFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AnalysisRecordChecksFault, IsRefusedWithItsReason) {
    const FaultCase& c = GetParam();
    Record r;
    c.fault(r);
    std::string problem;
    EXPECT_FALSE(parse(r, problem, c.size));
    // Checking the reason as well as the refusal shows that the intended check caught the fault,
    // not another one.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
}

// For sums that overflow. In 64-bit arithmetic a first segment of kHuge plus 4 segments gives 3,
// which looks as if it fits the 8 flags. A profile at kHuge - 7 is a multiple of 8, so alignment
// does not rule it out, and adding its 16 bytes gives 8.
constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
// Every ordered comparison with NaN is false, so a test such as x < 0 alone would let it through.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Each case changes as little as it can, so that the other checks still hold. The gap case moves
// the start to 521 and shortens the length to 479, which still ends at 1000. Limits are passed by
// one where possible: 520 + 481 = 1001 lies beyond the frame's end, 440 + 560 = 1000, and 481
// noise samples exceed the 480 owned. Messages count segments from 1, so flags[7] is reported as
// segment 8.
INSTANTIATE_TEST_SUITE_P(
    All, AnalysisRecordChecksFault,
    ::testing::Values(
        FaultCase{"ShorterThanItsHeader", [](Record&) {}, "shorter than its header", sizeof(ZelAnalysisHeader) - 1},
        FaultCase{"AnotherVersion", [](Record& r) { r.header.version = 2; }, "unknown record version 2"},
        FaultCase{"NoCompletedRun", [](Record& r) { r.header.runState = ZEL_RUN_FAILED; }, "no completed run"},
        FaultCase{"AnotherChannel", [](Record& r) { r.header.channel = 0; }, "channel 1 of 2"},
        FaultCase{"AnotherLength", [](Record& r) { r.header.length = 999; }, "describes 999 samples"},
        FaultCase{"NoSampleRate", [](Record& r) { r.header.sampleRate = kNan; }, "sample rate or threshold"},
        FaultCase{"OverlapAsLongAsTheSegment", [](Record& r) { r.header.segmentOverlap = 200; }, "do not fit together"},
        FaultCase{"ProfileOfTheWrongLength", [](Record& r) { r.header.profileBins = 3; }, "profile has the wrong length"},
        FaultCase{"MoreFramesThanTheJobHolds", [](Record& r) { r.header.frameCount = 5000; }, "larger than the job"},
        FaultCase{"MoreSegmentsThanTheJobHolds", [](Record& r) { r.header.segmentTotal = kHuge / 2; }, "larger than the job"},
        FaultCase{"SizeOtherThanAskedFor", [](Record& r) { r.header.requiredSize = sizeof(Record) - 8; }, "differs from the one"},
        FaultCase{"FramesNotAligned", [](Record& r) { r.header.framesOffset += 4; }, "lies outside the record"},
        FaultCase{"FramesInsideTheHeader", [](Record& r) { r.header.framesOffset = 8; }, "lies outside the record"},
        FaultCase{"FlagsBeyondTheEnd", [](Record& r) { r.header.flagsOffset = sizeof(Record) - 4; }, "lies outside the record"},
        FaultCase{"ProfileOffsetThatWrapsAround", [](Record& r) { r.header.profileOffset = kHuge - 7; }, "lies outside the record"},
        FaultCase{"MarginsBeyondTheEnd", [](Record& r) { r.header.marginsOffset = sizeof(Record) - 8; }, "lies outside the record"},
        FaultCase{"SegmentsBeyondTheFlags", [](Record& r) { r.frames[1].firstSegment = 6; }, "beyond the flag table"},
        FaultCase{"SegmentIndexThatWrapsAround", [](Record& r) { r.frames[1].firstSegment = kHuge; }, "beyond the flag table"},
        FaultCase{"GapBetweenOwnedPositions", [](Record& r) { r.frames[1].ownedStart = 521; r.frames[1].ownedLength = 479; },
                  "does not start where the one before it ends"},
        FaultCase{"OwnsBeyondItsEnd", [](Record& r) { r.frames[1].ownedLength = 481; }, "owns positions outside itself"},
        FaultCase{"FramesCoverTooLittle", [](Record& r) { r.frames[1].ownedLength = 470; }, "the frames own 990 positions"},
        FaultCase{"MoreNoiseThanSamples", [](Record& r) { r.frames[1].noiseSamples = 481; }, "more noise than samples"},
        FaultCase{"EnergyNotANumber", [](Record& r) { r.frames[0].otherOutputEnergy = kNan; }, "not a finite sum of squares"},
        FaultCase{"NegativeEnergy", [](Record& r) { r.frames[1].noiseInputEnergy = -1.0; }, "not a finite sum of squares"},
        FaultCase{"FlagNeitherZeroNorOne", [](Record& r) { r.flags[7] = 2; }, "segment 8 has a flag"},
        FaultCase{"ProfileNotAMagnitude", [](Record& r) { r.profile[2] = -1.0f; }, "no magnitude"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hushmark::cli
