// The effect's five parameters, in one table: index, name, unit, default value and the text the
// editor shows for it, and the values the offline run accepts. The effect, its offline set-up
// and run, the editor and the hushmark program all take them from here, so the program's checks
// are the run's own.
//
// Header-only and constexpr; it needs nothing but the standard library, so the program, which
// links no plug-in code, includes it as well.
//
// The values are plain numbers, not normalised: dB, samples and a 0/1 switch. Where a whole
// number is needed (the lengths, the switch) the value is truncated toward zero, and the limits
// apply to the truncated value.
//
// The threshold's unit is called dB, as everywhere in the product, but it is 10 ln of a ratio
// (of two spectral flatnesses), not 10 log10: a threshold T asks for a ratio of e^(T/10), so the
// default 5 is a factor of 1.65, which is 2.17 dB.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace hushmark {

enum DenoiseParameter : std::int32_t {
    kDetectionThreshold = 0,
    kFrameLength = 1,
    kSegmentLength = 2,
    kSegmentOverlap = 3,
    kReplaceInput = 4,
    kNumDenoiseParameters = 5,
};

struct ParameterSpec {
    DenoiseParameter index;
    std::string_view name;         // as the host and the editor show it
    std::string_view unit;         // "dB", "samples", or empty for the switch
    float defaultValue;
    std::string_view defaultText;  // the default as the editor's field shows it
    bool whole;                    // truncated toward zero before the limits apply
    double minimum;                // the smallest value the run accepts (after truncation)
    double maximum;                // the largest
};

// Samples that consecutive frames share: a frame must be longer.
inline constexpr std::int32_t kSharedFrameSamples = 960;
// 2^24: every whole number up to it is exact as a float, the parameters' type.
inline constexpr double kLongestFrame = 16777216.0;

inline constexpr std::array<ParameterSpec, kNumDenoiseParameters> kParameters{{
    // Any finite number: lower values find noise in more segments.
    {kDetectionThreshold, "Detection Threshold", "dB", 5.0f, "5", false,
     -static_cast<double>(std::numeric_limits<float>::max()), static_cast<double>(std::numeric_limits<float>::max())},
    // A longer frame than the job is lowered to the job's length.
    {kFrameLength, "Frame Length", "samples", 96000.0f, "96000", true, kSharedFrameSamples + 1.0, kLongestFrame},
    // 2 to 65536, so that the transform length (twice the next power of two) is 4 to 131072.
    {kSegmentLength, "Segment Length", "samples", 4800.0f, "4800", true, 2.0, 65536.0},
    // Also below Segment Length and below Frame Length (overlapWithinLimits).
    {kSegmentOverlap, "Segment Overlap", "samples", 1600.0f, "1600", true, 0.0, 65535.0},
    // 0 writes a new file, 1 writes over the source (outputModeOf).
    {kReplaceInput, "Replace input file", "", 0.0f, "0", true, 0.0, 1.0},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < kParameters.size(); ++i) {
            if (kParameters[i].index != static_cast<std::int32_t>(i)) return false;
        }
        return true;
    }(),
    "each entry stands at its parameter index");

// Whether value lies within the parameter's limits; NaN never does. For a whole parameter the
// truncated value counts, tested on the value itself (trunc(v) >= m exactly when v >= m for
// m >= 1, and v > m - 1 for m <= 0; trunc(v) <= M exactly when v < M + 1 for M >= 0), so that
// no value needs converting first.
constexpr bool withinLimits(const ParameterSpec& parameter, float value) {
    const double v = value;
    if (!parameter.whole) return v >= parameter.minimum && v <= parameter.maximum;
    const bool aboveMinimum = parameter.minimum >= 1.0 ? v >= parameter.minimum : v > parameter.minimum - 1.0;
    return aboveMinimum && v < parameter.maximum + 1.0;
}

// "961 to 16777216": the limits of a whole parameter as messages give them.
inline std::string limitsText(const ParameterSpec& parameter) {
    return std::to_string(static_cast<long long>(parameter.minimum)) + " to " +
           std::to_string(static_cast<long long>(parameter.maximum));
}

// The overlap as the run takes it: within its own limits, and truncated below both the
// truncated segment length and the truncated frame length (both within their limits).
constexpr bool overlapWithinLimits(float overlap, float segmentLength, float frameLength) {
    if (!withinLimits(kParameters[kSegmentOverlap], overlap)) return false;
    const auto o = static_cast<std::int32_t>(overlap);
    return o < static_cast<std::int32_t>(segmentLength) && o < static_cast<std::int32_t>(frameLength);
}

// What "Replace input file" asks for: its value truncated toward zero, 0 a new file, 1 the
// source written over, anything else (NaN included) neither. Range tests, so that no value
// needs a conversion to an integer.
enum class OutputMode { newFile, replace, neither };

constexpr OutputMode outputModeOf(float replaceInput) {
    if (replaceInput > -1.0f && replaceInput < 1.0f) return OutputMode::newFile;
    if (replaceInput >= 1.0f && replaceInput < 2.0f) return OutputMode::replace;
    return OutputMode::neither;
}

}  // namespace hushmark
