// The command line of `hushmark`: commands, options, their checks and the help text.
//
// The arguments are read by CLI11 in the conventions of GNU tools: options in any order among the
// inputs, values attached or apart (`-oOUT.wav`, `-o OUT.wav`, `--output=OUT.wav`), `--` ending
// the options, global options before or after the command (`hushmark -q denoise ...`), and help
// for each command (`hushmark denoise --help`). Every option is declared once, with the text the
// help shows for it, so the help cannot fall behind the options.
//
// Everything the user typed is checked here, before any file is opened: a usage error (unknown
// option, missing value, a number out of range, outputs that contradict each other) is reported
// with what is allowed and ends the program with status 2.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/lossy_encoding.h"
#include "cli/offline_session.h"
#include "plugin/parameters.h"

namespace hushmark::cli {

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, std::string command = {})
        : std::runtime_error(message), command_(std::move(command)) {}
    // The command whose help tells what is allowed ("denoise"), or empty for the program's.
    const std::string& command() const { return command_; }

private:
    std::string command_;
};

// Options that every command takes, before or after its name.
struct GlobalOptions {
    bool quiet = false;
    bool progress = false;  // plain progress lines, for logs
    std::optional<std::string> plugin;
};

struct DenoiseOptions {
    std::vector<std::string> inputs;
    std::optional<std::string> output;     // -o: one input only
    std::optional<std::string> outputDir;  // --output-dir
    bool inPlace = false;
    std::optional<std::string> residual;   // one input only
    EffectParameters parameters;
    bool autoThreshold = true;             // --threshold auto, the default; a number sets false
    bool autoAsked = false;                // --threshold auto given
    bool floatOutput = false;
    std::optional<std::string> type;       // --type: the results' file type
    std::optional<QualityRequest> quality; // --quality: lossy results' quality or bitrate
    int jobs = 1;
    int threads = 0;                       // --threads: the plug-in's threads per file; 0 = not given
    std::optional<std::string> plugin;
    bool quiet = false;
    bool progress = false;
    bool force = false;
    bool json = false;                     // one JSON line per file on standard output
    std::optional<std::string> report;     // the HTML report of the whole run
    bool dryRun = false;                   // run the effect, write no audio
};

struct InfoOptions {
    std::optional<std::string> plugin;
};

struct DemoOptions {
    std::string folder = "hushmark-demo";
    std::optional<std::string> plugin;
    bool quiet = false;
    bool progress = false;
    bool force = false;  // replace the example's files when they exist
};

enum class Command { denoise, info, demo };

// What the command line asks for: either a text to print (help or version, and nothing else is
// done) or one command with its checked options.
struct CommandLine {
    std::optional<std::string> text;
    Command command = Command::denoise;
    DenoiseOptions denoise;
    InfoOptions info;
    DemoOptions demo;
};

// The arguments after the program's name. Throws UsageError with the message to show.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The lengths as typed, before they become the effect's floats.
struct WholeParameters {
    long frameLength = static_cast<long>(kParameters[kFrameLength].defaultValue);
    long segmentLength = static_cast<long>(kParameters[kSegmentLength].defaultValue);
    long segmentOverlap = static_cast<long>(kParameters[kSegmentOverlap].defaultValue);
};

// Checks the four numbers together; throws UsageError naming the allowed range.
void checkParameters(float threshold, const WholeParameters& parameters);

// The whole help (every command), as `hushmark --help` prints it.
std::string helpText();
std::string versionText();

}  // namespace hushmark::cli
