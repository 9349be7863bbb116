#include "cli/detector_analysis.h"

#include "host/vendor_records.h"

namespace hushmark::cli {

bool setRunOptions(EffectInstance& effect, std::uint32_t flags, int threads) {
    ZelRunOptions options{};
    options.size = sizeof options;
    options.version = ZEL_RUN_OPTIONS_VERSION;
    options.threads = threads;
    options.flags = flags;
    return effect.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options) == 1;
}

ChannelMargins marginsOf(const ChannelAnalysis& analysis) {
    ChannelMargins m;
    m.margins = analysis.margins;
    m.segmentLength = analysis.header.segmentLength;
    m.hop = analysis.header.segmentLength - analysis.header.segmentOverlap;
    for (const ZelFrameEntry& frame : analysis.frames) {
        m.frameSegments.push_back(frame.segmentCount);
        m.frameLengths.push_back(frame.length);
        m.frameStarts.push_back(frame.firstSample);
        m.ownedStarts.push_back(frame.ownedStart);
        m.ownedLengths.push_back(frame.ownedLength);
    }
    return m;
}

}  // namespace hushmark::cli
