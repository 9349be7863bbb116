// The automatic detection threshold: one value per file, chosen from what the detector saw.
//
// Input: for every channel, the detector's margin of every segment (the figure it compares with
// the threshold: a segment is taken as noise exactly when margin >= threshold; -infinity for a
// segment that no threshold takes), grouped by frame. The margins do not depend on the threshold,
// so one analysing pass tells, for every threshold, which segments each frame would take.
//
// The rule, derived from the quality benchmark's design material (bench/quality, README):
//
// 1. A frame's best margin, the largest margin of its segments, tells how clearly its quietest
//    passage stands out as noise against the frame's loud segments. In a channel under steady
//    noise, the frames that hold a pause have best margins that cluster near one value, which
//    falls as the SNR falls (about -1 dB at 0 dB SNR under white noise, +3 at 15 dB, +10 at 30 dB);
//    frames without a pause fall below the cluster. Per channel the rule takes the 0.9 quantile of
//    the frames' best margins and steps 1 dB below it, so that the frames of the cluster take their
//    pauses and little else. A frame's last segment is left out when it runs past the frame's end:
//    completed with zeros, it is flatter for its shorter window, not for holding noise. A channel
//    with no candidate at all (digital silence), or whose value lies below -12 dB, has no value.
// 2. The file's threshold is the smallest value over the channels (so that every channel finds
//    noise), at most 8 dB.
// 3. What that threshold takes must look like pauses: in each channel, the positions it takes
//    (noiseRanges, measured on the input by the host: no second pass of the plug-in is needed)
//    must be at least 1 dB quieter (mean power of the input) than the rest. Pauses under noise
//    are: at 0 dB SNR the passages with speech carry speech and noise, about 3 dB above the noise
//    alone, and the design material gives at least 1.5 dB there, about the SNR above it. A steady
//    tone gives 0: all of its segments are alike, and its candidates differ only by the tone's
//    phase in each. Channels that fail this lose their value, and step 2 is taken again over the
//    others (their taking is not measured again: their threshold can only rise, taking less).
// 4. A file in which no channel keeps a value gets the plug-in's default, 5.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace hushmark::cli {

struct ChannelMargins {
    // Every segment's margin in frame order, and the number of segments of each frame.
    std::vector<float> margins;
    std::vector<std::int32_t> frameSegments;
    std::vector<std::int32_t> frameLengths;  // samples of each frame
    std::vector<std::int64_t> frameStarts;   // file position of each frame's first sample
    std::vector<std::int64_t> ownedStarts;   // each frame owns [ownedStart, ownedStart + ownedLength)
    std::vector<std::int32_t> ownedLengths;
    std::int32_t segmentLength = 4800;
    std::int32_t hop = 3200;                 // segment length minus overlap
};

// The file positions a run at `threshold` takes as noise in this channel, as the plug-in counts
// them: the positions a frame owns that lie inside at least one of its segments taken (margin >=
// threshold). Sorted, disjoint half-open ranges [first, second).
std::vector<std::pair<std::int64_t, std::int64_t>> noiseRanges(const ChannelMargins& channel, float threshold);

// Input energy (sum of squared samples) of the positions a run took as noise, and of the rest.
struct NoiseContrast {
    double noiseEnergy = 0.0;
    std::int64_t noiseSamples = 0;
    double otherEnergy = 0.0;
    std::int64_t otherSamples = 0;

    // How much quieter the taken positions are than the rest, dB; not a number when either part
    // is empty or silent.
    double decibels() const;
};

struct AutoThresholdRule {
    float defaultThreshold = 5.0f;  // the plug-in's own default: kept when no channel has a value
    double quantile = 0.9;          // of the frames' best margins
    double stepBelow = 1.0;         // dB below that quantile
    double highest = 8.0;           // never above this
    double lowest = -12.0;          // a channel whose value lies below this has none
    double quieterBy = 1.0;         // dB: what the threshold takes must be this much quieter
};

// Steps 1 and 2: each channel's value (not a number when it has none).
std::vector<double> channelValues(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule = {});

// The threshold for the whole file. `measure` answers each channel's contrast at a threshold
// (the input's energy in its noiseRanges and elsewhere); it is called once, and only when some
// channel has a value.
// Deterministic: depends on the margins and the measured energies alone.
float chooseThreshold(const std::vector<ChannelMargins>& channels,
                      const std::function<std::vector<NoiseContrast>(float)>& measure,
                      const AutoThresholdRule& rule = {});

}  // namespace hushmark::cli
