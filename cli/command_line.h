// The command line of `hushmark`: commands, options, their checks and the help text.
//
// Everything the user typed is checked here, before any file is opened: a usage error (unknown
// option, missing value, a number out of range, outputs that contradict each other) is reported
// with what is allowed and ends the program with status 2.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/offline_session.h"

namespace hushmark::cli {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The range each numeric parameter must lie in; the plug-in's own run checks the same limits.
inline constexpr long kMinFrameLength = 961;        // frames overlap by 960 samples
inline constexpr long kMaxFrameLength = 16777216;   // 2^24: every length up to it is exact as a float
inline constexpr long kMinSegmentLength = 2;
inline constexpr long kMaxSegmentLength = 65536;

struct DenoiseOptions {
    std::vector<std::string> inputs;
    std::optional<std::string> output;     // -o: one input only
    std::optional<std::string> outputDir;  // --output-dir
    bool inPlace = false;
    std::optional<std::string> residual;   // one input only
    EffectParameters parameters;
    bool autoThreshold = false;            // --threshold auto
    bool floatOutput = false;
    int jobs = 1;
    std::optional<std::string> plugin;
    bool quiet = false;
    bool force = false;
};

struct InfoOptions {
    std::optional<std::string> plugin;
};

struct DemoOptions {
    std::string folder = "hushmark-demo";
    std::optional<std::string> plugin;
    bool quiet = false;
};

DenoiseOptions parseDenoise(const std::vector<std::string>& args);
InfoOptions parseInfo(const std::vector<std::string>& args);
DemoOptions parseDemo(const std::vector<std::string>& args);

// Checks the four numbers together; throws UsageError naming the allowed range.
void checkParameters(const EffectParameters& parameters);

std::string helpText();
std::string versionText();

}  // namespace hushmark::cli
