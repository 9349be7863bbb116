// What the plug-in's last run found in each channel, read back through its vendor-specific call,
// and the figures the summary, the JSON lines and the report give from it.
//
// The record is the plug-in's (see host/vendor_records.h): the host asks for the header first,
// then for the whole record in a buffer of the size the header names. Everything in it is checked
// before use (version, sizes, offsets, counts against the job); a plug-in that does not answer the
// call, or answers with a record that does not hold together, gives no analysis, and the host then
// reports less but carries on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/vendor_records.h"

namespace hushmark::cli {

class EffectInstance;

struct ChannelAnalysis {
    ZelAnalysisHeader header{};
    std::vector<ZelFrameEntry> frames;
    std::vector<std::uint8_t> noiseFlags;  // one per segment: 1 = taken as noise only
    std::vector<float> profile;            // the final noise profile (magnitudes), empty when none
};

// Checks a whole record of `size` bytes as the plug-in filled it, for channel `channel` of a job of
// `channels` channels and `length` samples each. Returns the analysis, or nothing with `problem`
// saying what is wrong.
std::optional<ChannelAnalysis> parseAnalysis(const void* record, std::size_t size, int channel, int channels,
                                             std::int64_t length, std::string& problem);

// The checks of a header alone against the job; "" when it holds together.
std::string checkAnalysisHeader(const ZelAnalysisHeader& header, int channel, int channels, std::int64_t length);

// Reads channel `channel` after a completed run. Nothing when the plug-in does not answer the call
// (`problem` left empty) or its answer does not hold together (`problem` says why).
std::optional<ChannelAnalysis> readAnalysis(EffectInstance& effect, int channel, int channels, std::int64_t length,
                                            std::string& problem);

// The summary's figures of one channel. Levels are dB relative to full scale (a mean square of 1);
// a figure without data behind it (no noise passage, no other passage) is NaN.
struct ChannelFigures {
    std::int64_t length = 0;            // samples of the channel in the job
    std::int64_t noiseSamples = 0;      // of them, inside segments taken as noise only
    double noiseShare = 0.0;            // noiseSamples / length
    double noiseBeforeDb = 0.0;         // level of the noise passages in the input
    double noiseAfterDb = 0.0;          // ... and in the output
    double noiseChangeDb = 0.0;         // after - before
    double otherChangeDb = 0.0;         // level change of the other passages, output against input
    double otherBeforeDb = 0.0;         // level of the other passages in the input
    double otherAfterDb = 0.0;          // ... and in the output
    int frameCount = 0;
    int waitedFrames = 0;               // met before the channel had a profile
    int uncleanedFrames = 0;            // still waiting at the end: came out as they went in
    bool noiseFound = false;            // some segment was taken as noise only
};

ChannelFigures figuresOf(const ChannelAnalysis& analysis);

}  // namespace hushmark::cli
