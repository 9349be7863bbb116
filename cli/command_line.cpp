#include "cli/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>

#ifndef HUSHMARK_VERSION
#define HUSHMARK_VERSION "unknown"
#endif

namespace hushmark::cli {

namespace {

double parseNumber(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        throw UsageError(option + " needs a finite number, not '" + text + "'");
    }
    return value;
}

long parseWhole(const std::string& option, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        value < std::numeric_limits<long>::min() || value > std::numeric_limits<long>::max()) {
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    }
    return static_cast<long>(value);
}

// Walks the arguments: "--name value", "--name=value", short "-o value", and "--" ending options.
class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string>& args) : args_(args) {}

    bool next() {
        if (index_ >= args_.size()) return false;
        current_ = args_[index_++];
        inlineValue_.reset();
        if (!optionsEnded_ && current_ == "--") {
            optionsEnded_ = true;
            return next();
        }
        isOption_ = !optionsEnded_ && current_.size() > 1 && current_[0] == '-';
        if (isOption_ && current_.rfind("--", 0) == 0) {
            if (const auto eq = current_.find('='); eq != std::string::npos) {
                inlineValue_ = current_.substr(eq + 1);
                current_ = current_.substr(0, eq);
            }
        }
        return true;
    }
    bool isOption() const { return isOption_; }
    const std::string& current() const { return current_; }
    std::string value() {
        if (inlineValue_) return *inlineValue_;
        if (index_ >= args_.size()) throw UsageError(current_ + " needs a value");
        return args_[index_++];
    }
    void noValue() const {
        if (inlineValue_) throw UsageError(current_ + " takes no value");
    }

private:
    const std::vector<std::string>& args_;
    std::size_t index_ = 0;
    std::string current_;
    std::optional<std::string> inlineValue_;
    bool isOption_ = false;
    bool optionsEnded_ = false;
};

[[noreturn]] void unknownOption(const std::string& option, const std::string& command) {
    throw UsageError("unknown option " + option + " for '" + command + "'");
}

}  // namespace

void checkParameters(const EffectParameters& p) {
    if (!std::isfinite(p.detectionThreshold)) {
        throw UsageError("--threshold must be a finite number of dB (a float)");
    }
    if (p.frameLength < kMinFrameLength || p.frameLength > kMaxFrameLength) {
        throw UsageError("--frame-length must be from " + std::to_string(kMinFrameLength) + " to " +
                         std::to_string(kMaxFrameLength) + " samples (frames overlap by 960), not " +
                         std::to_string(static_cast<long long>(p.frameLength)));
    }
    if (p.segmentLength < kMinSegmentLength || p.segmentLength > kMaxSegmentLength) {
        throw UsageError("--segment-length must be from " + std::to_string(kMinSegmentLength) + " to " +
                         std::to_string(kMaxSegmentLength) + " samples, not " +
                         std::to_string(static_cast<long long>(p.segmentLength)));
    }
    if (p.segmentOverlap < 0 || p.segmentOverlap >= p.segmentLength) {
        throw UsageError("--segment-overlap must be from 0 to the segment length minus 1 (" +
                         std::to_string(static_cast<long long>(p.segmentLength) - 1) + "), not " +
                         std::to_string(static_cast<long long>(p.segmentOverlap)));
    }
    if (p.segmentOverlap >= p.frameLength) {
        throw UsageError("--segment-overlap must be shorter than the frame length");
    }
}

DenoiseOptions parseDenoise(const std::vector<std::string>& args) {
    DenoiseOptions options;
    ArgumentReader reader(args);
    auto whole = [&](float& field) {
        const std::string option = reader.current();
        const long value = parseWhole(option, reader.value());
        if (value < -(1L << 30) || value > (1L << 30)) throw UsageError(option + " is far out of range");
        field = static_cast<float>(value);
    };
    while (reader.next()) {
        if (!reader.isOption()) {
            options.inputs.push_back(reader.current());
            continue;
        }
        const std::string& o = reader.current();
        if (o == "-o" || o == "--output") {
            if (options.output) throw UsageError("-o given twice");
            options.output = reader.value();
        } else if (o == "--output-dir") {
            options.outputDir = reader.value();
        } else if (o == "--in-place") {
            reader.noValue();
            options.inPlace = true;
        } else if (o == "--residual") {
            options.residual = reader.value();
        } else if (o == "-t" || o == "--threshold" || o == "--detection-threshold") {
            const std::string option = o;
            const std::string text = reader.value();
            options.autoThreshold = text == "auto";
            if (options.autoThreshold) continue;
            const double value = parseNumber(option, text);
            options.parameters.detectionThreshold = static_cast<float>(value);
            if (!std::isfinite(options.parameters.detectionThreshold)) {
                throw UsageError(option + " is too large for a 32-bit float");
            }
        } else if (o == "--frame-length") {
            whole(options.parameters.frameLength);
        } else if (o == "--segment-length") {
            whole(options.parameters.segmentLength);
        } else if (o == "--segment-overlap") {
            whole(options.parameters.segmentOverlap);
        } else if (o == "--float") {
            reader.noValue();
            options.floatOutput = true;
        } else if (o == "-j" || o == "--jobs") {
            const std::string option = o;
            const long jobs = parseWhole(option, reader.value());
            if (jobs < 1 || jobs > 256) throw UsageError(option + " must be from 1 to 256");
            options.jobs = static_cast<int>(jobs);
        } else if (o == "--plugin") {
            options.plugin = reader.value();
        } else if (o == "-q" || o == "--quiet") {
            reader.noValue();
            options.quiet = true;
        } else if (o == "-f" || o == "--force") {
            reader.noValue();
            options.force = true;
        } else {
            unknownOption(o, "denoise");
        }
    }
    if (options.inputs.empty()) throw UsageError("denoise needs at least one input file");
    const int destinations = (options.output ? 1 : 0) + (options.outputDir ? 1 : 0) + (options.inPlace ? 1 : 0);
    if (destinations == 0) {
        throw UsageError("say where the result goes: -o OUTPUT, --output-dir DIR or --in-place");
    }
    if (destinations > 1) throw UsageError("-o, --output-dir and --in-place exclude one another");
    if (options.output && options.inputs.size() > 1) {
        throw UsageError("-o names one output file; for several inputs use --output-dir DIR or --in-place");
    }
    if (options.residual && options.inputs.size() > 1) throw UsageError("--residual works with one input file");
    if (options.outputDir) {
        std::set<std::string> names;
        for (const auto& input : options.inputs) {
            const auto slash = input.find_last_of('/');
            const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
            if (!names.insert(name).second) {
                throw UsageError("two inputs are named '" + name + "'; both would be written to the same file in " +
                                 *options.outputDir);
            }
        }
    }
    if (options.inPlace && options.floatOutput) {
        // A replaced input keeps its format; a different one would surprise whoever else uses it.
        throw UsageError("--float writes a new file; it cannot be combined with --in-place");
    }
    options.parameters.replaceInput = options.inPlace ? 1.0f : 0.0f;
    checkParameters(options.parameters);
    return options;
}

InfoOptions parseInfo(const std::vector<std::string>& args) {
    InfoOptions options;
    ArgumentReader reader(args);
    while (reader.next()) {
        if (reader.isOption()) {
            if (reader.current() == "--plugin") {
                options.plugin = reader.value();
                continue;
            }
            unknownOption(reader.current(), "info");
        }
        if (options.plugin) throw UsageError("info takes one plug-in");
        options.plugin = reader.current();
    }
    return options;
}

DemoOptions parseDemo(const std::vector<std::string>& args) {
    DemoOptions options;
    ArgumentReader reader(args);
    bool folderGiven = false;
    while (reader.next()) {
        if (reader.isOption()) {
            if (reader.current() == "--plugin") {
                options.plugin = reader.value();
            } else if (reader.current() == "-q" || reader.current() == "--quiet") {
                reader.noValue();
                options.quiet = true;
            } else {
                unknownOption(reader.current(), "demo");
            }
            continue;
        }
        if (folderGiven) throw UsageError("demo takes one folder");
        options.folder = reader.current();
        folderGiven = true;
    }
    return options;
}

std::string helpText() {
    return R"(Usage:
  hushmark denoise INPUT... (-o OUTPUT | --output-dir DIR | --in-place) [options]
  hushmark demo [DIR]
  hushmark info [PLUGIN]
  hushmark --help | --version

Removes steady background noise (hiss, hum, fan) from audio files with the Hushmark
plug-in, driven through its offline interface exactly as an audio editor drives it.

denoise: cleans each INPUT (any format libsndfile reads: WAV, AIFF, FLAC, Ogg, MP3, ...).
  -o, --output FILE          write the result to FILE (one input only)
      --output-dir DIR       write each result to DIR under the input's name
      --in-place             replace each input with its result
      --residual FILE        also write what was removed (input minus output; one input only)
  -t, --threshold DB|auto    detection threshold in dB (default 5; any finite number): lower
                             values find noise in more passages (also --detection-threshold);
                             auto: chosen for each file from an analysing pass over it
      --frame-length N       frame length in samples (default 96000; 961 to 16777216)
      --segment-length N     segment length in samples (default 4800; 2 to 65536)
      --segment-overlap N    segment overlap in samples (default 1600; 0 to segment length - 1)
      --float                write 32-bit float samples instead of the input's sample format
  -j, --jobs N               clean N files at once (default 1)
      --plugin PATH          the plug-in library (default: the one installed with this program)
  -f, --force                replace existing output files
  -q, --quiet                no progress bar and no summary; errors and warnings only

  The output keeps the input's file type, sample format, rate, channels and text metadata;
  an output name with another type's extension (.wav .flac .aiff .ogg .mp3 ...) picks that type.
  Results are written to a temporary file and put in place only when complete: a failed
  run leaves every file as it was. Exit status: 0 all files done, 1 a file failed,
  2 the command line is wrong.

demo: writes a noisy example (10 s, 48 kHz, stereo speech-like sound under hiss and hum) and
  its cleaned version into DIR (default ./hushmark-demo), and prints the noise levels.

info: shows what a host sees of a VST 2 plug-in (default: the Hushmark plug-in).
)";
}

std::string versionText() { return std::string("hushmark ") + HUSHMARK_VERSION + "\n"; }

}  // namespace hushmark::cli
