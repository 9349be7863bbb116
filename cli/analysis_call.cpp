// Asking the effect for its analysis: the header first, then the whole record in a buffer of the
// size the header names (see run_analysis.h).
#include <cstdint>
#include <vector>

#include "cli/plugin_library.h"
#include "cli/run_analysis.h"

namespace hushmark::cli {

std::optional<ChannelAnalysis> readAnalysis(EffectInstance& effect, int channel, int channels, std::int64_t length,
                                            std::string& problem) {
    problem.clear();
    ZelAnalysisHeader head{};
    head.size = sizeof(ZelAnalysisHeader);
    effect.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, &head, 0.0f);
    if (head.version == 0 && head.requiredSize == 0) return std::nullopt;  // the plug-in does not know the call
    problem = checkAnalysisHeader(head, channel, channels, length);
    if (!problem.empty()) return std::nullopt;

    // The whole record, in a buffer aligned for its 8-byte fields; the plug-in writes within `size`.
    std::vector<std::uint64_t> buffer((head.requiredSize + 7) / 8, 0);
    auto* record = reinterpret_cast<ZelAnalysisHeader*>(buffer.data());
    record->size = head.requiredSize;
    if (effect.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, record, 0.0f) != 1) {
        problem = "the plug-in did not fill the record it asked for";
        return std::nullopt;
    }
    return parseAnalysis(record, static_cast<std::size_t>(head.requiredSize), channel, channels, length, problem);
}

}  // namespace hushmark::cli
