// The host's side of an analysing pass: the run options that ask for one, and the detector's
// margins of a channel as the automatic threshold's rule takes them (see auto_threshold.h).
#pragma once

#include <cstdint>
#include <string>

#include "cli/auto_threshold.h"
#include "cli/plugin_library.h"
#include "cli/run_analysis.h"

namespace hushmark::cli {

class SourceLevels;

// Sends ZEL_VENDOR_RUN_OPTIONS with these ZEL_RUN_* flags and thread count (0: the plug-in's
// choice); false when the plug-in does not take them.
bool setRunOptions(EffectInstance& effect, std::uint32_t flags, int threads = 0);

// Why a checked analysis cannot serve the rule ("" when it can): no margins kept, or frames whose
// segments do not follow each other through the margin table.
std::string marginsProblem(const ChannelAnalysis& analysis);

// The margins and frame layout of one channel's checked analysis (margins empty when the run kept
// none), with each segment's mean power from `levels` when given and every segment fits its
// blocks (otherwise segmentPowers stays empty).
ChannelMargins marginsOf(const ChannelAnalysis& analysis, const SourceLevels* levels = nullptr);

}  // namespace hushmark::cli
