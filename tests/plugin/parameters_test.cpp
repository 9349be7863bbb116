// The parameter table: the editor's default texts stand for the default values, and its limits
// and mode truncation take or refuse the values at the edges. (The defaults, names and display
// texts a host sees are checked through the loaded plug-in in effect_test.cpp, and the run's
// refusals in offline_run_test.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "plugin/parameters.h"

namespace hushmark {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ParameterTable, DefaultTextsReadBackAsTheDefaultValues) {
    for (const ParameterSpec& p : kParameters) {
        // The copy gives strtof a null-terminated buffer whose end is known, so the end pointer
        // can be compared with it.
        const std::string text(p.defaultText);
        char* end = nullptr;
        const float value = std::strtof(text.c_str(), &end);
        // strtof stops quietly at the first character it cannot use, so a text such as "10 dB"
        // would still yield 10; requiring the end pointer to reach the end of the text catches
        // that.
        EXPECT_EQ(end, text.c_str() + text.size()) << p.name << ": '" << text << "' is not a plain number";
        // Exact equality is intended: strtof yields a float, so a decimal text and the matching
        // float literal should round to the same value.
        EXPECT_EQ(value, p.defaultValue) << p.name;
        EXPECT_TRUE(withinLimits(p, p.defaultValue)) << p.name << ": the default lies outside the limits";
    }
}

struct LimitCase {
    const char* name;
    DenoiseParameter parameter;
    float value;
    bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Limits : public testing::TestWithParam<LimitCase> {};

TEST_P(Limits, TakeTheTruncatedValueFromMinimumToMaximum) {
    const LimitCase& c = GetParam();
    // The enumerator is used directly as an index, so the order of kParameters must follow
    // DenoiseParameter; a swapped row would be tested against another parameter's limits.
    EXPECT_EQ(withinLimits(kParameters[c.parameter], c.value), c.accepted) << c.name << ": " << c.value;
}

// Each edge is tried on both sides. 960.9 truncates to 960 and is refused, while 65536.5 truncates
// to 65536 and is taken. Above 2 to the 24th floats are 2 apart, so 16777218 is the nearest value
// past the frame maximum. 3e9 exceeds a 32-bit signed integer, so the limit has to hold without
// such a cast. The threshold takes both finite extremes but not infinity or NaN.
INSTANTIATE_TEST_SUITE_P(
    Edges, Limits,
    testing::Values(LimitCase{"ThresholdLargestFloat", kDetectionThreshold, std::numeric_limits<float>::max(), true},
                    LimitCase{"ThresholdMostNegative", kDetectionThreshold, -std::numeric_limits<float>::max(), true},
                    LimitCase{"ThresholdFraction", kDetectionThreshold, -2.5f, true},
                    LimitCase{"ThresholdInfinite", kDetectionThreshold, kInf, false},
                    LimitCase{"ThresholdNaN", kDetectionThreshold, kNaN, false},
                    // Frames share 960 samples: 961 is the shortest frame, 961.9 counts as 961.
                    LimitCase{"Frame960", kFrameLength, 960.0f, false},
                    LimitCase{"Frame960Point9", kFrameLength, 960.9f, false},
                    LimitCase{"Frame961", kFrameLength, 961.0f, true},
                    LimitCase{"Frame961Point9", kFrameLength, 961.9f, true},
                    LimitCase{"FrameTwoTo24", kFrameLength, 16777216.0f, true},
                    LimitCase{"FrameNextFloatAbove2To24", kFrameLength, 16777218.0f, false},
                    LimitCase{"FrameNegative", kFrameLength, -5.0f, false},
                    LimitCase{"FrameNaN", kFrameLength, kNaN, false},
                    LimitCase{"Segment1Point99", kSegmentLength, 1.99f, false},
                    LimitCase{"Segment2", kSegmentLength, 2.0f, true},
                    LimitCase{"Segment65536Point5", kSegmentLength, 65536.5f, true},
                    LimitCase{"Segment65537", kSegmentLength, 65537.0f, false},
                    LimitCase{"SegmentHuge", kSegmentLength, 3e9f, false},
                    // -0.5 truncates to 0.
                    LimitCase{"OverlapMinusHalf", kSegmentOverlap, -0.5f, true},
                    LimitCase{"OverlapMinusOne", kSegmentOverlap, -1.0f, false},
                    LimitCase{"OverlapInfinite", kSegmentOverlap, -kInf, false},
                    LimitCase{"Replace1Point9", kReplaceInput, 1.9f, true},
                    LimitCase{"Replace2", kReplaceInput, 2.0f, false},
                    LimitCase{"ReplaceMinusHalf", kReplaceInput, -0.5f, true},
                    LimitCase{"ReplaceMinusOne", kReplaceInput, -1.0f, false}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(OverlapLimits, BelowSegmentLengthAndFrameLengthAfterTruncation) {
    struct Case {
        float overlap, segment, frame;
        bool accepted;
    };
    // All three values are truncated before comparing, and the overlap must be strictly less than
    // both others. 4799.9 against 4800.5 becomes 4799 against 4800 and passes; 4800 against 4800.9
    // becomes a tie and fails, though the raw floats are in order. The rows with frames of 1000
    // and 1000.9 keep the segment at 4800, so the frame alone decides them.
    for (const Case c : {Case{4799.0f, 4800.0f, 96000.0f, true}, Case{4799.9f, 4800.5f, 96000.0f, true},
                         Case{4800.0f, 4800.9f, 96000.0f, false}, Case{999.0f, 4800.0f, 1000.0f, true},
                         Case{1000.0f, 4800.0f, 1000.9f, false}, Case{kNaN, 4800.0f, 96000.0f, false}}) {
        EXPECT_EQ(overlapWithinLimits(c.overlap, c.segment, c.frame), c.accepted)
            << "overlap " << c.overlap << ", segment " << c.segment << ", frame " << c.frame;
    }
}

TEST(OutputMode, IsTheSwitchTruncatedTowardZero) {
    struct Case {
        float value;
        OutputMode mode;
    };
    // The whole open range from -1 to 1 truncates to 0 and means a new file, negative zero and
    // -0.9 included. Values too large for an integer, infinity and NaN must come out as neither
    // instead of reaching a cast that has no defined result.
    for (const Case c : {Case{0.0f, OutputMode::newFile}, Case{-0.0f, OutputMode::newFile}, Case{0.7f, OutputMode::newFile},
                         Case{-0.9f, OutputMode::newFile}, Case{1.0f, OutputMode::replace}, Case{1.9f, OutputMode::replace},
                         Case{2.0f, OutputMode::neither}, Case{-1.0f, OutputMode::neither},
                         Case{3e9f, OutputMode::neither}, Case{kNaN, OutputMode::neither},
                         Case{kInf, OutputMode::neither}}) {
        EXPECT_EQ(outputModeOf(c.value), c.mode) << c.value;
    }
}

}  // namespace
}  // namespace hushmark
