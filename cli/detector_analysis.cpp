#include "cli/detector_analysis.h"

#include <cstring>
#include <vector>

#include "host/vendor_records.h"

namespace hushmark::cli {

bool setRunOptions(EffectInstance& effect, std::uint32_t flags) {
    ZelRunOptions options{};
    options.size = sizeof options;
    options.version = ZEL_RUN_OPTIONS_VERSION;
    options.threads = 0;  // as many as the plug-in would use for a run of its own
    options.flags = flags;
    return effect.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options) == 1;
}

std::optional<ChannelAnalysis> readChannelAnalysis(EffectInstance& effect, int channel) {
    ZelAnalysisHeader header{};
    header.size = sizeof header;
    effect.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, &header);
    if (header.version != ZEL_ANALYSIS_VERSION || header.runState != ZEL_RUN_COMPLETED ||
        header.channel != channel || header.frameCount < 0) {
        return std::nullopt;
    }
    // A record of more than 1 GiB for one channel is not one this program asked for.
    const std::uint64_t required = header.requiredSize;
    if (required < sizeof header || required > (std::uint64_t{1} << 30)) return std::nullopt;
    const auto frames = static_cast<std::uint64_t>(header.frameCount);
    const std::uint64_t segments = header.segmentTotal;
    const bool hasMargins = header.marginsOffset != 0;
    auto fits = [required](std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t align) {
        return offset % align == 0 && offset >= sizeof(ZelAnalysisHeader) && offset <= required &&
               count <= (required - offset) / size;
    };
    if (!fits(header.framesOffset, frames, sizeof(ZelFrameEntry), 8) ||
        (hasMargins && !fits(header.marginsOffset, segments, sizeof(float), 4))) {
        return std::nullopt;
    }
    // Whole 8-byte words, so that every record in it is aligned.
    std::vector<std::uint64_t> buffer((required + 7) / 8, 0);
    auto* record = reinterpret_cast<ZelAnalysisHeader*>(buffer.data());
    record->size = required;
    if (effect.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, record) != 1 ||
        record->requiredSize != required || record->frameCount != header.frameCount ||
        record->segmentTotal != segments || record->framesOffset != header.framesOffset ||
        record->marginsOffset != header.marginsOffset) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    ChannelAnalysis result;
    result.hasMargins = hasMargins;
    ChannelMargins& margins = result.margins;
    margins.segmentLength = header.segmentLength;
    margins.hop = header.segmentLength - header.segmentOverlap;
    if (hasMargins) {
        margins.margins.resize(static_cast<std::size_t>(segments));
        std::memcpy(margins.margins.data(), bytes + header.marginsOffset, segments * sizeof(float));
    }
    std::uint64_t next = 0;
    for (std::uint64_t j = 0; j < frames; ++j) {
        ZelFrameEntry entry{};
        std::memcpy(&entry, bytes + header.framesOffset + j * sizeof entry, sizeof entry);
        // The frames' segments follow one another through the segment arrays, in file order.
        if (entry.segmentCount < 0 || entry.firstSegment != next ||
            static_cast<std::uint64_t>(entry.segmentCount) > segments - next || entry.ownedLength < 0 ||
            entry.noiseSamples < 0 || entry.noiseSamples > entry.ownedLength) {
            return std::nullopt;
        }
        margins.frameSegments.push_back(entry.segmentCount);
        margins.frameLengths.push_back(entry.length);
        margins.frameStarts.push_back(entry.firstSample);
        margins.ownedStarts.push_back(entry.ownedStart);
        margins.ownedLengths.push_back(entry.ownedLength);
        next += static_cast<std::uint64_t>(entry.segmentCount);
        result.contrast.noiseEnergy += entry.noiseInputEnergy;
        result.contrast.noiseSamples += entry.noiseSamples;
        result.contrast.otherEnergy += entry.otherInputEnergy;
        result.contrast.otherSamples += entry.ownedLength - entry.noiseSamples;
    }
    if (next != segments) return std::nullopt;
    return result;
}

}  // namespace hushmark::cli
