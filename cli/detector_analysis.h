// What the plug-in's detector saw in its last run, read through its vendor-specific call
// (host/vendor_records.h): each channel's segment margins grouped by frame (when the run kept
// them), and the input energy of the positions it took as noise and of the others.
//
// The record is the plug-in's: every count and offset in it is checked against the size it says
// it has before anything is read, and a record that does not hold together is refused.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/auto_threshold.h"
#include "cli/plugin_library.h"

namespace hushmark::cli {

struct ChannelAnalysis {
    ChannelMargins margins;  // empty when the run kept none
    bool hasMargins = false;
    NoiseContrast contrast;  // over the channel's frames
};

// Sends ZEL_VENDOR_RUN_OPTIONS with these ZEL_RUN_* flags (threads: the plug-in's choice); false when the
// plug-in does not take them.
bool setRunOptions(EffectInstance& effect, std::uint32_t flags);

// The analysis of one channel of the last run; nothing when the plug-in has no such record or
// answers with one that does not hold together.
std::optional<ChannelAnalysis> readChannelAnalysis(EffectInstance& effect, int channel);

}  // namespace hushmark::cli
