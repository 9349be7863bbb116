/*
 * Asks a plug-in for a run with given flags and threads, and reshapes one channel's analysis into
 * the input of the threshold rule. marginsOf lists segment powers frame by frame, so they line up
 * with the margin table only when the frames tile it in order, which marginsProblem tells. No
 * state is kept between calls.
 */
#include "cli/detector_analysis.h"

#include <algorithm>
#include <cmath>

#include "cli/source_levels.h"
#include "host/vendor_records.h"

namespace hushmark::cli {

// Only an answer of exactly 1 counts as acceptance; any other value is reported as false.
bool setRunOptions(EffectInstance& effect, std::uint32_t flags, int threads) {
    ZelRunOptions options{};
    options.size = sizeof options;
    options.version = ZEL_RUN_OPTIONS_VERSION;
    options.threads = threads;
    options.flags = flags;
    return effect.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options) == 1;
}

std::string marginsProblem(const ChannelAnalysis& analysis) {
    if (analysis.header.marginsOffset == 0 || analysis.margins.size() != analysis.header.segmentTotal) {
        return "it kept no margins";
    }
    // Frames of 3 and 4 segments must start at segments 0 and 3, and segmentTotal must then be 7.
    std::uint64_t next = 0;
    for (const ZelFrameEntry& frame : analysis.frames) {
        if (frame.firstSegment != next) return "its frames' segments do not follow each other";
        next += static_cast<std::uint64_t>(frame.segmentCount);
    }
    if (next != analysis.header.segmentTotal) return "its frames' segments do not follow each other";
    return {};
}

ChannelMargins marginsOf(const ChannelAnalysis& analysis, const SourceLevels* levels) {
    ChannelMargins m;
    m.margins = analysis.margins;
    m.segmentLength = analysis.header.segmentLength;
    m.hop = analysis.header.segmentLength - analysis.header.segmentOverlap;
    m.sampleRate = analysis.header.sampleRate;
    for (const ZelFrameEntry& frame : analysis.frames) {
        m.frameSegments.push_back(frame.segmentCount);
        m.frameLengths.push_back(frame.length);
        m.frameStarts.push_back(frame.firstSample);
    }
    if (levels != nullptr && !m.margins.empty()) {
        for (std::size_t j = 0; j < m.frameSegments.size(); ++j) {
            for (std::int32_t k = 0; k < m.frameSegments[j]; ++k) {
                const SegmentSpan s = segmentSpan(m, j, k);
                // One segment that does not fit drops all the powers, since a partial list would
                // no longer match the margins by index; the passage powers then stay empty too.
                if (!levels->fits(s.start, s.end)) {
                    m.segmentPowers.clear();
                    return m;
                }
                m.segmentPowers.push_back(levels->meanPower(analysis.header.channel, s.start, s.end));
            }
        }
        // Short passages of whole blocks, as near the rule's length as the blocks allow.
        const std::int64_t end = levels->frames();
        m.passageLength = passageLength(m.sampleRate, levels->block(), end);
        // The last passage may be shorter: with 1000 frames and a passage length of 300 it covers
        // 900 to 1000.
        for (std::int64_t at = 0; at < end; at += m.passageLength) {
            const std::int64_t to = std::min<std::int64_t>(at + m.passageLength, end);
            m.passagePowers.push_back(levels->meanPower(analysis.header.channel, at, to));
        }
    }
    return m;
}

}  // namespace hushmark::cli
