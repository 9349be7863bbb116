// The automatic detection threshold: one value per file, chosen from what the detector saw.
//
// Input: for every channel, the detector's margin of every segment (the figure it compares with
// the threshold: a segment is taken as noise exactly when margin >= threshold; -infinity for a
// segment that no threshold takes), grouped by frame. The margins do not depend on the threshold,
// so one analysing pass tells, for every threshold, which segments each frame would take.
//
// The rule, derived from the quality benchmark's design material (bench/quality, README): a
// frame's best margin, the largest margin of its segments, tells how clearly its quietest passage
// stands out as noise against the frame's loud segments. In a channel under steady noise the
// frames that hold a pause have best margins that cluster near one value, which falls as the SNR
// falls (about -1 dB at 0 dB SNR under white noise, +3 at 15 dB, +10 at 30 dB); frames without a
// pause fall below the cluster. Per channel the rule takes the 0.9 quantile of the frames' best
// margins and steps 1 dB below it, so that the frames of the cluster take their pauses and little
// else; the file's threshold is the smallest of these over the channels (every channel finds noise),
// at most 8 dB. A frame's last segment is left out when it runs past the frame's end: completed with
// zeros, it is flatter for its shorter window, not for holding noise (a steady tone gives such
// segments margins near +1 dB, and its full segments about -17). A channel whose value would fall
// below -12 dB, or that has no candidate at all (digital silence), does not count. A file with no
// channel that counts is left as it is: the threshold lies above every margin in it (5, the
// plug-in's default, when that is above them already), so that no segment is taken.
#pragma once

#include <cstdint>
#include <vector>

namespace hushmark::cli {

struct ChannelMargins {
    // Every segment's margin in frame order, and the number of segments of each frame.
    std::vector<float> margins;
    std::vector<std::int32_t> frameSegments;
    std::vector<std::int32_t> frameLengths;  // samples of each frame
    std::int32_t segmentLength = 4800;
    std::int32_t hop = 3200;                 // segment length minus overlap
};

struct AutoThresholdRule {
    float defaultThreshold = 5.0f;  // the plug-in's own default: kept when no channel counts
    double quantile = 0.9;          // of the frames' best margins
    double stepBelow = 1.0;         // dB below that quantile
    double highest = 8.0;           // never above this
    double lowest = -12.0;          // a channel whose value lies below this does not count
};

// The threshold for the whole file. Deterministic: depends on the margins alone, in their order.
float chooseThreshold(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule = {});

}  // namespace hushmark::cli
