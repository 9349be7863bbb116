/*
 * Parsing runs in two stages: CLI11 sorts the arguments into the Values struct, mostly as plain
 * text, and then denoiseOptions and checkParameters convert and cross-check them and fill the
 * CommandLine that parseCommandLine returns. A mistake in either stage leaves as a UsageError,
 * which Parser::parse throws again with the name of the command it belongs to. Help and version
 * requests skip the second stage and return their text in the CommandLine. The options are bound
 * to Values by reference, so that struct has to live as long as the CLI::App that writes into it.
 */
#include "cli/command_line.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "cli/output_format.h"
#include "cli/pending_file.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#ifndef HUSHMARK_VERSION
// Stands in when the build defines no version; versionText then gives "hushmark unknown".
#define HUSHMARK_VERSION "unknown"
#endif

namespace hushmark::cli {

namespace {

// ---- help ----------------------------------------------------------------------------------

constexpr std::size_t kHelpWidth = 80;       // the help fits a standard terminal
// An option's names and type must leave two spaces before this column, so a head of up to 27
// characters shares its line with the description; a longer one stands alone and the description
// starts on the next line.
constexpr std::size_t kDescriptionColumn = 29;

const char* const kProgramDescription =
    "Removes steady background noise (hiss, hum, fan) from audio files with the Hushmark plug-in, "
    "driven through its offline interface exactly as an audio editor drives it.";

// The usage lines of each command, as the help shows them.
const std::map<std::string, std::vector<std::string>> kUsage = {
    {"denoise", {"hushmark denoise INPUT... (-o OUTPUT | --output-dir DIR | --in-place | -n) [OPTIONS]"}},
    {"demo", {"hushmark demo [DIR] [OPTIONS]"}},
    {"info", {"hushmark info [PLUGIN]"}},
};

// The usage lines of a command; a command without its own shows the general form.
std::vector<std::string> usageOf(const CLI::App& command) {
    // The key is the name the command was registered under in Parser's constructor, so a renamed
    // command silently falls back to the general form until its entry in kUsage is renamed too.
    const auto found = kUsage.find(command.get_name());
    if (found != kUsage.end()) return found->second;
    return {"hushmark " + command.get_name() + " [OPTIONS]"};
}

// Words of `text` on lines of at most `width` characters, each line after the first indented by
// `indent` spaces; a newline in the text starts a new line.
std::string wrap(const std::string& text, std::size_t indent, std::size_t width, std::size_t firstColumn) {
    // firstColumn is where the caller's own text already ends: the first line gets no indent here,
    // but its width is counted from there. The width includes the indent. Words are never split,
    // so one that is longer than a whole line runs over the width.
    std::string out;
    std::size_t column = firstColumn;
    std::istringstream paragraphs(text);
    std::string paragraph;
    bool firstLine = true;
    while (std::getline(paragraphs, paragraph)) {
        if (!firstLine) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        }
        firstLine = false;
        // Extracting with >> drops the original spacing, so runs of blanks in a description shrink
        // to one space and leading blanks vanish.
        std::istringstream words(paragraph);
        std::string word;
        bool lineStart = true;
        while (words >> word) {
            // The 1 is the space before the word. With a width of 80 and column 75, a word of 4
            // characters still fits (75 + 1 + 4 = 80) and one of 5 moves to the next line.
            // lineStart keeps an overlong word at the start of a line from producing an empty line
            // before it.
            if (!lineStart && column + 1 + word.size() > width) {
                out += "\n" + std::string(indent, ' ');
                column = indent;
                lineStart = true;
            }
            if (!lineStart) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            lineStart = false;
        }
    }
    return out;
}

// Builds the head (indent, names, value type), pads it to the description column and wraps the
// description there. "  -o, --output FILE" has 19 characters, so 10 spaces follow it. An option
// without a short name gets 4 more spaces in front, the width of "-o, ", so its first long name
// starts in the same column as the others.
std::string optionLine(const CLI::Option& option) {
    std::string head = "  ";
    const auto shorts = option.get_snames();
    const auto longs = option.get_lnames();
    std::vector<std::string> names;
    for (const auto& s : shorts) names.push_back("-" + s);
    for (const auto& l : longs) names.push_back("--" + l);
    // GNU layout: a short name first, long names lined up in their own column.
    if (shorts.empty()) head += "    ";
    for (std::size_t k = 0; k < names.size(); ++k) head += (k == 0 ? "" : ", ") + names[k];
    const std::string type = option.get_type_name();
    if (!type.empty()) head += " " + type;
    std::string line = head;
    // A head of 27 characters is padded with exactly two spaces; one of 28 would leave a single
    // space, too little to tell it from the description. The branch also guarantees that the
    // subtraction below, on unsigned sizes, cannot wrap around.
    if (head.size() + 2 > kDescriptionColumn) {
        line += "\n" + std::string(kDescriptionColumn, ' ');
    } else {
        line += std::string(kDescriptionColumn - head.size(), ' ');
    }
    return line + wrap(option.get_description(), kDescriptionColumn, kHelpWidth, kDescriptionColumn) + "\n";
}

// Positional arguments are left out because the usage lines show them, and an option with an empty
// group is one that CLI11 treats as hidden. The order is that in which the options were added.
std::string optionLines(const CLI::App& app) {
    std::string text;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() || option->get_group().empty()) continue;
        // The help flag of a command is listed once, among the global options.
        if (app.get_parent() != nullptr && option == app.get_help_ptr()) continue;
        text += optionLine(*option);
    }
    return text;
}

// Empty text gives nothing at all, not an empty line, so callers can pass an optional text without
// leaving a gap.
std::string paragraph(const std::string& text, std::size_t indent) {
    if (text.empty()) return "";
    return std::string(indent, ' ') + wrap(text, indent, kHelpWidth, indent) + "\n";
}

// A command's part of the help: its description, options and notes. Descriptions and notes run
// from the first column and options are indented, the layout help2man makes the manual from.
std::string commandSection(const CLI::App& command) {
    std::string text = paragraph(command.get_name() + ": " + command.get_description(), 0);
    text += optionLines(command);
    if (!command.get_footer().empty()) text += "\n" + paragraph(command.get_footer(), 0);
    return text;
}

// "Usage: first" and "  or:  other" lines, as GNU programs print them.
std::string usageLines(const std::vector<std::string>& usages) {
    std::string text;
    for (std::size_t k = 0; k < usages.size(); ++k) text += (k == 0 ? "Usage: " : "  or:  ") + usages[k] + "\n";
    return text;
}

const char* const kExitStatus =
    "Exit status: 0 when everything asked for was done (every file cleaned, for denoise), 1 when a file "
    "(or the plug-in) failed, 2 when the command line is wrong, 3 when every file was written but "
    "some channel came out unchanged because no noise was found in it, 128 + N when ended by signal N.";

// The help of the program (every command, as the manual page shows it) or of one command.
class HelpFormatter final : public CLI::FormatterBase {
public:
    // The program's help and a command's help share the same pieces. The walk up to the root is
    // needed even for one command, because the global options are registered on the root alone and
    // are listed from there.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        const CLI::App* root = app;
        while (root->get_parent() != nullptr) root = root->get_parent();
        std::string text;
        if (app == root) {
            std::vector<std::string> usages;
            // The empty filter makes CLI11 return all registered commands; the call without an
            // argument returns just those found on the command line, which would leave the
            // program's help without its commands.
            for (const CLI::App* command : root->get_subcommands({})) {
                for (const auto& usage : usageOf(*command)) usages.push_back(usage);
            }
            usages.emplace_back("hushmark COMMAND --help");
            usages.emplace_back("hushmark help [COMMAND]");
            usages.emplace_back("hushmark --help | --version");
            text += usageLines(usages) + "\n";
            text += paragraph(kProgramDescription, 0) + "\n";
            text += "Global options (before or after the command):\n" + optionLines(*root);
            for (const CLI::App* command : root->get_subcommands({})) text += "\n" + commandSection(*command);
        } else {
            text += usageLines(usageOf(*app));
            text += "\n" + commandSection(*app);
            text += "\nGlobal options (before or after the command):\n" + optionLines(*root);
        }
        return text + "\n" + paragraph(kExitStatus, 0);
    }
};

// ---- values --------------------------------------------------------------------------------

double parseNumber(const std::string& option, const std::string& text) {
    // strtod sets errno but does not clear it, so a value left by an earlier call would be taken
    // for a range error. The checks below cover different cases: the end pointer catches "12dB",
    // the empty test catches "", ERANGE catches "1e999", and isfinite catches "inf" and "nan",
    // which strtod reads without complaint.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        throw UsageError(option + " needs a finite number, not '" + text + "'");
    }
    return value;
}

long parseWhole(const std::string& option, const std::string& text) {
    // Base 10 is fixed, so "010" is ten and "0x10" is refused at the x; "1.5" is refused at the
    // point rather than cut to 1. The comparison with the limits of long matters where long is
    // narrower than long long.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        value < std::numeric_limits<long>::min() || value > std::numeric_limits<long>::max()) {
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    }
    return static_cast<long>(value);
}

long wholeParameter(const std::string& option, const std::string& text) {
    const long value = parseWhole(option, text);
    // 2^40 lies far below 2^53, so checkParameters can compare the value as a double without
    // rounding, and its "minus 1" in messages cannot overflow. Values inside this bound but
    // outside a parameter's own limits get the more exact message there.
    if (value < -(1L << 40) || value > (1L << 40)) throw UsageError(option + " is far out of range");
    return value;
}

// An option's value as typed, kept as text until the checks after parsing, so that every
// message says in the program's own words what is allowed.
struct Text {
    // given() tells an option that was left out from one given with an empty value, which the text
    // alone cannot do. It is meaningful once parsing is over; the option itself belongs to the
    // CLI::App.
    std::string value;
    CLI::Option* option = nullptr;
    bool given() const { return option != nullptr && option->count() > 0; }
};

CLI::Option* addText(CLI::App& app, const std::string& names, Text& text, const std::string& type,
                     const std::string& description) {
    // The parser keeps a reference to text.value, so the Text must stay where it is until parsing
    // is done. TakeLast lets a later value override an earlier one, as in "--jobs 2 --jobs 4",
    // which gives 4. The option is returned so that a caller can replace that policy, as --output
    // does.
    text.option = app.add_option(names, text.value, description)->type_name(type);
    text.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return text.option;
}

CLI::Option* addFlag(CLI::App& app, const std::string& names, bool& flag, const std::string& description) {
    // "--force=yes" is refused rather than read: a flag takes no value.
    return app.add_flag(names, flag, description)->disable_flag_override();
}

// The raw form of every option, bound to the parser.
struct Values {
    // quiet and progress are written here by the parser itself, but global.plugin is not:
    // parseChecked copies it from the Text below after parsing, so it must not be read before
    // that.
    GlobalOptions global;
    Text plugin;

    std::vector<std::string> inputs;
    Text output, outputDir, residual, threshold, frameLength, segmentLength, segmentOverlap, jobs, threads, type,
        quality;
    Text report;
    std::vector<std::string> lists;  // --files-from, in the order given
    // Plain flags need no Text: their default already means "not given", and addFlag refuses a
    // value for them.
    bool inPlace = false;
    bool floatOutput = false;
    bool force = false;
    bool json = false;
    bool dryRun = false;

    std::string infoPlugin;
    // Null until addInfoOptions has run. Its count tells a PLUGIN argument that was typed from
    // none at all; demoFolderOption does the same for DIR.
    CLI::Option* infoPluginOption = nullptr;

    std::string demoFolder;
    CLI::Option* demoFolderOption = nullptr;
    bool demoForce = false;
};

// Registered on the program's App, not on each command; the fallthrough set in Parser::add is what
// lets them be written after a command's name as well.
void addGlobalOptions(CLI::App& app, Values& v) {
    addFlag(app, "-q,--quiet", v.global.quiet, "no progress bar and no summary; errors and warnings only");
    addFlag(app, "--progress", v.global.progress,
            "progress as plain lines (for every 5 % or more, at most one a second, at least one every 30 s), "
            "also when standard error is no terminal: for logs");
    addText(app, "--plugin", v.plugin, "PATH", "the plug-in library (default: the one installed with this program)");
}

// The default and limits of a parameter, from the plug-in's parameter table.
std::string defaultOf(DenoiseParameter index) { return std::string(kParameters[index].defaultText); }
// Limits and defaults in the help come from the table that checkParameters also uses, so help text
// and checks cannot drift apart when a limit changes.
std::string rangeOf(DenoiseParameter index) { return limitsText(kParameters[index]); }

void addDenoiseOptions(CLI::App& denoise, Values& v) {
    denoise.add_option("INPUT", v.inputs, "audio files to clean")->type_name("INPUT");
    // Each --files-from takes one list; given again, it adds another (CLI11 would otherwise take
    // the inputs after it as lists too).
    denoise
        .add_option("--files-from", v.lists,
                    "also clean the files named in LIST, one name a line or each ended by a NUL byte (find -print0); "
                    "- reads the names from standard input; given more than once, every list is read, in order")
        ->type_name("LIST")
        ->allow_extra_args(false);
    // A second -o is an error instead of quietly replacing the first, since that would drop a
    // destination the user asked for. CLI11 reports it as an "At Most" mismatch, which messageOf
    // turns into "given more than once".
    addText(denoise, "-o,--output", v.output, "FILE", "write the result to FILE (one input only)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    addText(denoise, "--output-dir", v.outputDir, "DIR", "write each result to DIR under the input's name");
    addFlag(denoise, "--in-place", v.inPlace, "replace each input with its result");
    addText(denoise, "--residual", v.residual, "FILE",
            "also write what was removed (input minus output; where the output clips, minus the cleaned signal before "
            "clipping; one input only)");
    addText(denoise, "-t,--threshold,--detection-threshold", v.threshold, "DB|auto",
            "detection threshold: auto (the default) chooses it for each file from an analysing pass over it "
            "(made for speech and other recordings with pauses: music wants a number, 8 or more); or a number "
            "of dB (any finite number; the plug-in's own default is " + defaultOf(kDetectionThreshold) +
                "): lower values find noise in more passages");
    // The number after "below" is the default segment overlap plus 1, the shortest frame length
    // that the default overlap allows, because checkParameters demands an overlap shorter than the
    // frame. It is computed from the table so that it follows a changed default.
    addText(denoise, "--frame-length", v.frameLength, "N",
            "frame length in samples (default " + defaultOf(kFrameLength) + "; " + rangeOf(kFrameLength) +
                ", and longer than the segment overlap: below " + std::to_string(static_cast<long long>(kParameters[kSegmentOverlap].defaultValue) + 1) +
                " only with a smaller --segment-overlap)");
    addText(denoise, "--segment-length", v.segmentLength, "N",
            "segment length in samples (default " + defaultOf(kSegmentLength) + "; " + rangeOf(kSegmentLength) +
                ")");
    addText(denoise, "--segment-overlap", v.segmentOverlap, "N",
            "segment overlap in samples (default " + defaultOf(kSegmentOverlap) +
                "; 0 to segment length - 1, and shorter than the frame length)");
    addFlag(denoise, "--float", v.floatOutput, "write 32-bit float samples instead of the input's sample format");
    addText(denoise, "--type", v.type, "TYPE",
            "the results' file type, whatever their names say: " + typeNames() +
                " (with --output-dir the names take its extension)");
    addText(denoise, "--quality", v.quality, "Q",
            std::string("lossy results (") + lossyCodecNames() +
                "): a quality from 0 (smallest) to 10 (best), or a bitrate such as 128k (default: the input's "
                "bitrate or quality where it can be read)");
    addText(denoise, "-j,--jobs", v.jobs, "N", "clean N files at once (default 1)");
    addText(denoise, "--threads", v.threads, "N",
            "threads the plug-in cleans each file with, 1 to 256 (default: the cores it may run on, shared among the "
            "--jobs; the output is the same for any number)");
    addFlag(denoise, "-n,--dry-run", v.dryRun,
            "run the cleaning and report on it, but write no audio (needs no destination; one given is checked)");
    addFlag(denoise, "--json", v.json,
            "one JSON object per file on standard output (JSON Lines): input, output, status (cleaned: some channel "
            "changed, unchanged or failed) and reason, duration, rate, channels, threshold, the figures of every channel, wall time");
    addText(denoise, "--report", v.report, "FILE.html",
            "a page with, for every file and channel, the spectrogram before and after, the passages taken as "
            "noise, the frames that waited and the noise profile");
    addFlag(denoise, "-f,--force", v.force, "replace existing output files (and the report)");
    denoise.footer(
        "The result keeps the input's container, sample format and metadata (text strings, BWF bext, cue "
        "points, instrument data, channel map, and in WAV, AIFF and FLAC the chunks and blocks libsndfile does "
        "not write: iXML, marker labels, pictures, ...); what the result cannot take is named in a warning. An "
        "output name's known extension (.wav .flac .aiff .caf .ogg .opus .mp3 ...) picks that type, an unknown "
        "one is refused. '-' as INPUT reads standard input, -o - writes to standard output. Results are "
        "written to a temporary file and put in place only when complete: a failed run leaves every file as "
        "it was.\n"
        "The summary of each file (standard error) gives for every channel the share of the audio taken as "
        "noise, the level of those passages before and after (dB FS: 0 is a mean square of 1) and the "
        "difference, the level change of the other passages, the frames that waited for a noise profile and "
        "the clipped samples. A channel in which no noise-only passage is found comes out exactly as it went "
        "in; try a lower --threshold for it. With more than one file a closing line counts them: "
        "\"9 files: 6 cleaned, 3 unchanged (no noise found), 0 failed\".");
}

void addInfoOptions(CLI::App& info, Values& v) {
    v.infoPluginOption = info.add_option("PLUGIN", v.infoPlugin, "the plug-in library")->type_name("PLUGIN");
}

void addDemoOptions(CLI::App& demo, Values& v) {
    v.demoFolderOption = demo.add_option("DIR", v.demoFolder, "the folder")->type_name("DIR");
    addFlag(demo, "-f,--force", v.demoForce, "replace the example's files when they exist");
}

// ---- messages ------------------------------------------------------------------------------

// CLI11's messages in the program's words, where they are about one option.
std::string messageOf(const CLI::ParseError& error) {
    // Works by recognising phrases in CLI11's English texts. A text such as "--jobs: 1 required N
    // missing" becomes "--jobs needs a value". If the library words a message differently, no
    // pattern matches and its text is passed on as it is, so the cost is a less friendly message
    // and not a lost error.
    const std::string text = error.what();
    const auto colon = text.find(": ");
    // The part before the colon is an option's name in this class of error; the class test keeps a
    // colon inside some other message, for instance in a value the user typed, from being read
    // that way.
    if (colon != std::string::npos && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string option = text.substr(0, colon);
        const std::string rest = text.substr(colon + 2);
        if (rest.find("required") != std::string::npos && rest.find("missing") != std::string::npos) {
            return option + " needs a value";
        }
        if (rest.find("At Most") != std::string::npos) return option + " given more than once";
    }
    // "force was given a disallowed flag override": a value given to a flag.
    if (const auto at = text.find(" was given a disallowed flag override"); at != std::string::npos) {
        // CLI11 gives the flag's name without dashes here, so they are put back by length: "q"
        // becomes "-q takes no value" and "force" becomes "--force takes no value".
        const std::string name = text.substr(0, at);
        return (name.size() == 1 ? "-" : "--") + name + " takes no value";
    }
    return text;
}

// What CLI11 left over: arguments that belong to nothing. The "--" that ended the options is
// not one of them.
std::vector<std::string> leftOver(const CLI::App& app) {
    // Asking the program's App is enough, because the commands fall through to it and what they do
    // not recognise ends up there.
    std::vector<std::string> rest;
    for (const auto& arg : app.remaining()) {
        if (arg != "--") rest.push_back(arg);
    }
    return rest;
}

// ---- checks after parsing ------------------------------------------------------------------

// The names in a list file (or standard input for "-"), one a line; empty lines are skipped and
// a carriage return before the line's end (a list made on Windows) is not part of the name. No
// name holds a NUL byte, so a list that holds one is a list of names each ended by NUL (`find
// -print0`), in which a name may hold a newline.
std::vector<std::string> namesIn(const std::string& list) {
    std::ifstream file;
    std::istream* in = &std::cin;
    struct stat status {};
    // The folder test comes first because opening a folder for reading can succeed on Linux and
    // fail only at the first read, with a less clear message. If stat fails, nothing is decided
    // here: a name that does not exist goes on to the open below, which reports the reason.
    if ((list == "-" ? ::fstat(STDIN_FILENO, &status) : ::stat(list.c_str(), &status)) == 0 && S_ISDIR(status.st_mode)) {
        throw UsageError("--files-from '" + list + "': is a folder, not a list of names");
    }
    if (list != "-") {
        file.open(list, std::ios::binary);
        if (!file) throw UsageError("--files-from '" + list + "': cannot be read: " + std::strerror(errno));
        in = &file;
    }
    std::string text;
    try {
        // The whole list is read before it is split, since a single NUL byte anywhere in it
        // decides how all of it is separated.
        text.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The stream's buffer throws on a failed read (a folder as standard input, a disk error).
        throw UsageError("--files-from '" + list + "': reading failed: " + std::strerror(errno));
    }
    if (in->bad()) throw UsageError("--files-from '" + list + "': reading failed");
    const bool nulEnded = text.find('\0') != std::string::npos;
    std::vector<std::string> names;
    std::istringstream items(text);
    // In a list of lines, "a.wav\r\n\r\nb.wav" gives a.wav, then an empty name that is dropped
    // once its carriage return is gone, then b.wav; the last line needs no newline. In a NUL list
    // a carriage return is kept as part of the name. Spaces are kept in both.
    for (std::string name; std::getline(items, name, nulEnded ? '\0' : '\n');) {
        if (!nulEnded && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// With --in-place, a file named twice (also through a symbolic or a hard link: the same device and
// inode) would be cleaned twice, the second time its own result, and a lossy file encoded twice.
// Names that cannot be looked at are left to fail in their own job.
// Whether -o sends the result to standard output: "-", or another name of the pipe or terminal
// that standard output is (/dev/stdout). The null device takes anything, from anyone.
bool toStandardOutput(const std::string& name) {
    if (name == "-") return true;
    struct stat named {};
    struct stat out {};
    // stat follows symbolic links, so a name such as /dev/stdout is compared by the device and
    // inode it leads to. Where either file cannot be examined the answer is no, and the name is
    // treated as an ordinary output.
    if (!isStreamTarget(name) || ::stat(name.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    // Device 1, 3 is /dev/null on Linux. Without this exception "--json -o /dev/null" with
    // standard output also sent to /dev/null would be refused as a clash, though neither stream
    // can spoil the other there.
    const bool nullDevice = S_ISCHR(named.st_mode) && named.st_rdev == makedev(1, 3);
    return named.st_dev == out.st_dev && named.st_ino == out.st_ino && !nullDevice;
}

// The map holds pointers into `inputs`, which is not changed during the loop, so that the message
// can quote the first name as it was typed.
void refuseRepeatedFiles(const std::vector<std::string>& inputs) {
    std::map<std::pair<dev_t, ino_t>, const std::string*> seen;
    for (const auto& input : inputs) {
        struct stat status {};
        if (::stat(input.c_str(), &status) != 0) continue;
        // emplace leaves an existing entry alone and returns it, so `first` is the earlier name on
        // a repeat. "a.wav" followed by "./a.wav" is reported as two names of the same file;
        // "a.wav" twice as one name given twice.
        const auto [first, added] = seen.emplace(std::pair(status.st_dev, status.st_ino), &input);
        if (added) continue;
        const std::string named = *first->second == input ? "'" + input + "' is named twice"
                                                          : "'" + *first->second + "' and '" + input + "' are the same file";
        throw UsageError(named + "; --in-place would clean it twice, the second time its own result");
    }
}

// Expects a finished parse with v.global.plugin already filled in. The order counts: single values
// are converted first, then the list files are read and added to the inputs, and only then come
// the checks that depend on how many inputs there are or on what they are called. It may consume
// standard input, when a list is "-". The first problem found is thrown, so no partly checked
// options are returned.
DenoiseOptions denoiseOptions(const Values& v) {
    DenoiseOptions options;
    options.inputs = v.inputs;
    if (v.output.given()) options.output = v.output.value;
    if (v.outputDir.given()) options.outputDir = v.outputDir.value;
    if (v.residual.given()) options.residual = v.residual.value;
    options.inPlace = v.inPlace;
    options.floatOutput = v.floatOutput;
    options.force = v.force;
    options.json = v.json;
    options.dryRun = v.dryRun;
    if (v.report.given()) {
        if (v.report.value.empty()) throw UsageError("--report needs a file name");
        options.report = v.report.value;
    }
    options.quiet = v.global.quiet;
    options.progress = v.global.progress;
    options.plugin = v.global.plugin;
    // Both a typed "auto" and a missing --threshold switch the automatic choice on; autoAsked
    // keeps the two apart. In either case parameters.detectionThreshold stays at its initial
    // value, and that value is what checkParameters sees further down.
    options.autoAsked = v.threshold.given() && v.threshold.value == "auto";
    options.autoThreshold = !v.threshold.given() || options.autoAsked;
    if (!options.autoThreshold) {
        const double value = parseNumber("--threshold", v.threshold.value);
        options.parameters.detectionThreshold = static_cast<float>(value);
        // A second finiteness test is needed after narrowing: 1e39 is an ordinary double and
        // passes parseNumber, but a float ends near 3.4e38 and the result is infinite.
        if (!std::isfinite(options.parameters.detectionThreshold)) {
            throw UsageError("--threshold is too large for a 32-bit float");
        }
    }
    // Checked as whole numbers, before they become floats: 16777217 would round to 2^24.
    WholeParameters whole;
    // A length that was not typed keeps the value WholeParameters starts with, so the final check
    // sees a full set and also catches a typed length that conflicts with a default.
    if (v.frameLength.given()) whole.frameLength = wholeParameter("--frame-length", v.frameLength.value);
    if (v.segmentLength.given()) whole.segmentLength = wholeParameter("--segment-length", v.segmentLength.value);
    if (v.segmentOverlap.given()) whole.segmentOverlap = wholeParameter("--segment-overlap", v.segmentOverlap.value);
    // An empty name usually comes from an unset shell variable, as in -o "$OUT". Caught here, it
    // gets a message that names the option instead of a failed open later on.
    for (const Text* name : {&v.output, &v.outputDir, &v.residual, &v.plugin}) {
        if (name->given() && name->value.empty()) {
            throw UsageError(name->option->get_name() + " needs a name, not an empty one" +
                             (name == &v.output ? " (- is standard output)" : ""));
        }
    }
    if (v.jobs.given()) {
        const long jobs = parseWhole("--jobs", v.jobs.value);
        // The range is tested on the long, before the cast to int could change the value. Without
        // --jobs the default in DenoiseOptions stands.
        if (jobs < 1 || jobs > 256) throw UsageError("--jobs must be from 1 to 256");
        options.jobs = static_cast<int>(jobs);
    }
    if (v.threads.given()) {
        const long threads = parseWhole("--threads", v.threads.value);
        if (threads < 1 || threads > 256) throw UsageError("--threads must be from 1 to 256");
        options.threads = static_cast<int>(threads);
    }

    if (v.type.given()) {
        if (!knownTypeName(v.type.value)) {
            throw UsageError("--type must be one of " + typeNames() + ", not '" + v.type.value + "'");
        }
        options.type = v.type.value;
    }
    if (v.quality.given()) {
        // An empty result means the text was neither a quality nor a bitrate; the message quotes
        // what was typed.
        options.quality = parseQuality(v.quality.value);
        if (!options.quality) {
            throw UsageError("--quality needs a quality from 0 to 10 or a bitrate such as 128k, not '" +
                             v.quality.value + "'");
        }
    }

    // Both tests on standard input must come before the loop that reads the lists: it can be read
    // through once, and a second reader would find it at its end.
    if (std::count(v.lists.begin(), v.lists.end(), "-") > 1) {
        throw UsageError("standard input holds one list of names (--files-from - given twice)");
    }
    if (std::find(v.lists.begin(), v.lists.end(), "-") != v.lists.end() &&
        std::find(v.inputs.begin(), v.inputs.end(), "-") != v.inputs.end()) {
        throw UsageError("standard input cannot hold both the list of names (--files-from -) and audio (-)");
    }
    for (const std::string& list : v.lists) {
        const std::vector<std::string> listed = namesIn(list);
        // Listed names follow those given as arguments, whatever the order on the command line,
        // and the lists keep their own order. From here on options.inputs is the full set;
        // v.inputs holds just the arguments.
        options.inputs.insert(options.inputs.end(), listed.begin(), listed.end());
    }
    if (options.inputs.empty()) {
        std::string lists;
        for (const std::string& list : v.lists) lists += (lists.empty() ? "" : ", ") + list;
        throw UsageError(v.lists.empty()          ? "denoise needs at least one input file"
                         : v.lists.size() == 1 ? "--files-from " + lists + " names no file"
                                               : "--files-from " + lists + ": the lists name no file");
    }
    // Exactly one destination is required, except that a dry run may have none. A dry run with a
    // destination goes through the same checks below as a real run.
    const int destinations = (options.output ? 1 : 0) + (options.outputDir ? 1 : 0) + (options.inPlace ? 1 : 0);
    if (destinations == 0 && !options.dryRun) {
        throw UsageError("say where the result goes: -o OUTPUT, --output-dir DIR or --in-place (or -n for a dry run)");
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
            // Results in one folder lose their inputs' folders, so a/x.wav and b/x.wav would
            // collide. The comparison uses the final name because --type changes the extension:
            // x.wav and x.mp3 are distinct until both become x.flac.
            const std::string name = resultName(slash == std::string::npos ? input : input.substr(slash + 1), options.type);
            if (!names.insert(name).second) {
                throw UsageError("two results would be named '" + name + "'; both would be written to the same file in " +
                                 *options.outputDir);
            }
        }
    }
    // Counted over the full set, since a list may also contain "-" as a name.
    if (std::count(options.inputs.begin(), options.inputs.end(), "-") > 1) {
        throw UsageError("standard input ('-') can be read once");
    }
    if (std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end() &&
        (options.inPlace || options.outputDir)) {
        throw UsageError("standard input ('-') has no file to replace or name to keep: give -o OUTPUT (or -o -)");
    }
    if (options.inPlace) refuseRepeatedFiles(options.inputs);
    // Worked out once for the two checks below, which together make sure that at most one of the
    // result, the JSON lines and the report is sent to standard output.
    const bool resultToStandardOutput = options.output && toStandardOutput(*options.output);
    if (options.json && resultToStandardOutput) {
        throw UsageError("--json writes its lines to standard output; the result cannot go there too (-o -)");
    }
    if (options.report && *options.report == "-" && (options.json || resultToStandardOutput)) {
        throw UsageError(std::string("standard output can carry only one of ") +
                         (options.json ? "--json's lines" : "the result (-o -)") + " and the report (--report -)");
    }
    if (options.residual && *options.residual == "-") {
        throw UsageError("--residual writes a file; standard output is for the result (-o -)");
    }
    if (options.inPlace && (options.floatOutput || options.type)) {
        // A replaced input keeps its format; a different one would surprise whoever else uses it.
        throw UsageError(std::string(options.floatOutput ? "--float" : "--type") +
                         " writes a new file; it cannot be combined with --in-place");
    }
    // Without --type the file names choose the type, so a name that cannot do so is refused now
    // and not after the cleaning. front() is valid because an empty set was refused above, and it
    // is the one input there is, because -o and --residual were refused with several.
    if (!options.type) {
        for (const auto* name : {&options.output, &options.residual}) {
            if (!*name) continue;
            // A folder given as the file to write is refused as one when the job starts.
            struct stat status {};
            if (::stat((*name)->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            if (const std::string problem = nameTypeProblem(**name, options.inputs.front()); !problem.empty()) {
                throw UsageError(problem);
            }
        }
    }
    options.parameters.replaceInput = options.inPlace ? 1.0f : 0.0f;
    checkParameters(options.parameters.detectionThreshold, whole);
    // The lengths become floats only after checkParameters has accepted them as whole numbers, so
    // no rounding can carry a value across a limit unnoticed.
    options.parameters.frameLength = static_cast<float>(whole.frameLength);
    options.parameters.segmentLength = static_cast<float>(whole.segmentLength);
    options.parameters.segmentOverlap = static_cast<float>(whole.segmentOverlap);
    return options;
}

// The parser: the command tree, bound to `values`.
class Parser {
public:
    Parser() : app_(kProgramDescription, "hushmark") {
        // The formatter and the help flag must be set before the commands are added: CLI11 hands
        // them down to a subcommand when it is created, and one created earlier would show the
        // library's own help layout.
        app_.formatter(std::make_shared<HelpFormatter>());
        app_.set_help_flag("-h,--help", "show this help (after a command: that command's help)");
        app_.set_version_flag("-V,--version", std::string(HUSHMARK_VERSION), "show the program's version");
        // Arguments that nothing claims are collected instead of rejected, so that parseChecked
        // can say in its own words whether a command or an option is unknown.
        app_.allow_extras();
        // One command per run: a later "info" or "demo" is an input's name, not another command.
        app_.require_subcommand(0, 1);
        addGlobalOptions(app_, values_);
        denoise_ = add("denoise", "cleans each INPUT (any format libsndfile reads: WAV, AIFF, FLAC, Ogg, MP3, ...)");
        addDenoiseOptions(*denoise_, values_);
        demo_ = add("demo",
                    "writes a noisy example (10 s, 48 kHz, stereo speech-like sound under hiss and hum) and its "
                    "cleaned version into DIR (default ./hushmark-demo), and prints the noise levels");
        addDemoOptions(*demo_, values_);
        info_ = add("info", "shows what a host sees of a VST 2 plug-in (default: the Hushmark plug-in)");
        addInfoOptions(*info_, values_);
    }

    CommandLine parse(const std::vector<std::string>& args) {
        try {
            return parseChecked(args);
        } catch (const UsageError& error) {
            // Called without a filter this returns the commands found on the command line, so the
            // list is empty when the error came before any command was recognised, and the name is
            // then left empty too.
            const auto& commands = app_.get_subcommands();
            throw UsageError(error.what(), commands.empty() ? std::string() : commands.front()->get_name());
        }
    }

    std::string help() const { return app_.help(); }

private:
    CommandLine parseChecked(const std::vector<std::string>& args) {
        CommandLine line;
        std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
        try {
            // CLI11's help and version requests are exceptions derived from ParseError, so their
            // handlers have to stand before the general one or --help would be reported as a
            // mistake. They return before any check of the options, which is why "denoise --help"
            // works without an input.
            app_.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            // With a command on the command line, CLI11 passes this call on to that command, so
            // the same line yields the program's help or a single command's.
            line.text = app_.help();
            return line;
        } catch (const CLI::CallForAllHelp&) {
            line.text = app_.help();
            return line;
        } catch (const CLI::CallForVersion&) {
            line.text = versionText();
            return line;
        } catch (const CLI::ParseError& error) {
            throw UsageError(messageOf(error));
        }
        // Has to happen before the branches below, which take the plug-in's path from
        // values_.global.
        if (values_.plugin.given()) values_.global.plugin = values_.plugin.value;

        const std::vector<std::string> rest = leftOver(app_);
        const CLI::App* command = app_.get_subcommands().empty() ? nullptr : app_.get_subcommands().front();
        if (command == nullptr) {
            if (rest.empty()) throw UsageError("no command given (denoise, demo or info)");
            // A lone "-" is a name and not an option, hence the test on the size. "hushmark
            // song.wav" therefore ends in the message below, which shows the full denoise command
            // for that file.
            if (rest.front().size() > 1 && rest.front()[0] == '-') throw UsageError("unknown option " + rest.front());
            throw UsageError("unknown command '" + rest.front() +
                             "' (denoise, demo or info; to clean a file: hushmark denoise " + rest.front() +
                             " -o OUTPUT)");
        }
        const std::string name = command->get_name();
        // Unknown options are reported first for all three commands, so that "info --foo" is told
        // about --foo and not about a second plug-in. Plain words left over are judged in the
        // branches; denoise has no such test because INPUT takes any number of them.
        for (const auto& arg : rest) {
            if (arg.size() > 1 && arg[0] == '-') throw UsageError("unknown option " + arg + " for '" + name + "'");
        }
        if (command == denoise_) {
            line.command = Command::denoise;
            line.denoise = denoiseOptions(values_);
        } else if (command == info_) {
            if (!rest.empty()) throw UsageError("info takes one plug-in");
            line.command = Command::info;
            line.info.plugin = values_.global.plugin;
            // The plug-in may come from --plugin or from the argument; with both there would be
            // two to show, so that is refused even when they are the same path.
            if (values_.infoPluginOption->count() > 0) {
                if (line.info.plugin) throw UsageError("info takes one plug-in");
                line.info.plugin = values_.infoPlugin;
            }
        } else {
            if (!rest.empty()) throw UsageError("demo takes one folder");
            line.command = Command::demo;
            line.demo.plugin = values_.global.plugin;
            line.demo.quiet = values_.global.quiet;
            line.demo.progress = values_.global.progress;
            line.demo.force = values_.demoForce;
            // When no DIR was typed, the default in the demo options is left in place.
            if (values_.demoFolderOption->count() > 0) line.demo.folder = values_.demoFolder;
        }
        return line;
    }

    CLI::App* add(const std::string& name, const std::string& description) {
        CLI::App* command = app_.add_subcommand(name, description);
        command->allow_extras();
        command->fallthrough();  // the global options also after the command's name
        return command;
    }

    // Declared before app_ on purpose: members are destroyed in reverse order, so the parser,
    // which refers to these values, goes first. The three command pointers below belong to app_
    // and serve to identify the chosen command by address.
    Values values_;
    CLI::App app_;
    CLI::App* denoise_ = nullptr;
    CLI::App* demo_ = nullptr;
    CLI::App* info_ = nullptr;
};

}  // namespace

// Each length is first held against its own limits, then against the others, so the messages of
// the later checks quote lengths that are themselves valid. The two overlap rules are separate:
// the overlap must be below the segment length and also below the frame length. Nothing is
// adjusted; the first violation throws.
void checkParameters(float threshold, const WholeParameters& p) {
    // The lengths are checked as typed, whole numbers, before they become the effect's floats,
    // against the same limits as the plug-in's run.
    const auto within = [](DenoiseParameter index, long value) {
        return static_cast<double>(value) >= kParameters[index].minimum &&
               static_cast<double>(value) <= kParameters[index].maximum;
    };
    if (!withinLimits(kParameters[kDetectionThreshold], threshold)) {
        throw UsageError("--threshold must be a finite number of dB (a float)");
    }
    if (!within(kFrameLength, p.frameLength)) {
        throw UsageError("--frame-length must be from " + rangeOf(kFrameLength) + " samples (frames overlap by " +
                         std::to_string(kSharedFrameSamples) + "), not " + std::to_string(p.frameLength));
    }
    if (!within(kSegmentLength, p.segmentLength)) {
        throw UsageError("--segment-length must be from " + rangeOf(kSegmentLength) + " samples, not " +
                         std::to_string(p.segmentLength));
    }
    if (!within(kSegmentOverlap, p.segmentOverlap) || p.segmentOverlap >= p.segmentLength) {
        // The upper end shown is derived from the segment length in use, typed or default: with
        // 1024 the message says 0 to 1023. It can therefore be stricter than the limit in the
        // parameter table.
        throw UsageError("--segment-overlap must be from 0 to the segment length minus 1 (" +
                         std::to_string(p.segmentLength - 1) + "), not " + std::to_string(p.segmentOverlap));
    }
    if (p.segmentOverlap >= p.frameLength) {
        // The message offers the largest overlap that fits the requested frame length, which helps
        // when only --frame-length was typed and the conflict is with the default overlap.
        throw UsageError("--segment-overlap (" + std::to_string(p.segmentOverlap) +
                         ") must be shorter than the frame length (" + std::to_string(p.frameLength) +
                         "): a frame length of " + std::to_string(p.frameLength) + " needs --segment-overlap " +
                         std::to_string(p.frameLength - 1) + " or less");
    }
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    // "hushmark help [COMMAND]" as a synonym of "hushmark [COMMAND] --help".
    if (!args.empty() && args.front() == "help") {
        // "help denoise" is parsed as "denoise --help" and "help" alone as "--help", so both take
        // the same path as the option.
        std::vector<std::string> asked(args.begin() + 1, args.end());
        asked.emplace_back("--help");
        return Parser().parse(asked);
    }
    // A new Parser for each call, because the values and option counts of one parse stay in the
    // object and would mix with the next.
    return Parser().parse(args);
}

// Nothing has been parsed here, so no command is selected and the result is the help of the whole
// program.
std::string helpText() { return Parser().help(); }

std::string versionText() { return std::string("hushmark ") + HUSHMARK_VERSION + "\n"; }

}  // namespace hushmark::cli
