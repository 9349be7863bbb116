// The automatic detection threshold: one value per file, chosen from what the detector saw.
//
// Input: for every channel, the detector's margin of every segment (the figure it compares with
// the threshold: a segment is taken as noise exactly when margin >= threshold; -infinity for a
// segment that no threshold takes), grouped by frame. The margins do not depend on the threshold,
// so one analysing pass tells, for every threshold, which segments each frame would take.
//
// The rule (derived from the quality benchmark's design material, see bench/quality and the
// README): a frame's best margin, the largest of its segments' margins, is how clearly its
// quietest passage stands out as noise against the frame's loud segments. In a channel under
// steady noise, the frames with a pause have best margins that cluster near one value; frames
// without a pause fall below the cluster. The rule takes, per channel, a high quantile of the
// frames' best margins, steps a fixed distance below it so that the frames of the cluster are
// taken, caps the result at the plug-in's default (the default is kept wherever it already finds
// noise in every channel's cluster) and takes the smallest such value over the channels, so that
// every channel that holds any candidate finds noise. Files in which no channel has a candidate at
// all (digital silence, a single steady tone) keep the default: no threshold would take anything.
#pragma once

#include <cstdint>
#include <vector>

namespace hushmark::cli {

struct ChannelMargins {
    // Every segment's margin in frame order, and the number of segments of each frame.
    std::vector<float> margins;
    std::vector<std::int32_t> frameSegments;
};

struct AutoThresholdRule {
    float defaultThreshold = 5.0f;  // the plug-in's own default, and the rule's upper bound
    double quantile = 0.75;         // of the frames' best margins
    double stepBelow = 0.5;         // dB below that quantile
    float lowest = -12.0f;          // never below this
};

// The threshold for the whole file. Deterministic: depends on the margins alone, in their order.
float chooseThreshold(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule = {});

}  // namespace hushmark::cli
