// The file type of a result: the input's own container and sample format unless the user names
// another, and always one that can hold the result.
//
// The rules, in order:
// - `--type TYPE` names the container outright.
// - Otherwise a name given with -o tells it by its extension. An extension that the input's own
//   container goes by keeps that container exactly (an RF64, WAVEX or NIST file named x.wav stays
//   RF64, WAVEX or NIST); another known extension picks that container. An unknown extension
//   (y.m4a, y.xyz) is refused, and so is a name without one, unless the input's name has no known
//   extension either (then the result is of the input's type). .bwf names a WAV.
// - A result that takes the input's own name (--output-dir, --in-place) or goes to standard
//   output, or to a device or pipe named by -o (/dev/null, /dev/stdout, >(cmd)), keeps the
//   input's container, whatever the name says.
// - The sample format is the input's (u-law stays u-law, 24-bit stays 24-bit, 8-bit stays 8-bit,
//   signed or unsigned as the container stores it) where the container holds it, else the
//   container's own codec, 24-bit or 16-bit, the first it takes, with a note where that holds
//   fewer bits than the input's (32-bit or float samples in FLAC); `--float` asks for 32-bit float.
// - The byte order is the input's where the container holds it in that sample format, else the
//   container's own; the choice says so in a note.
// - A result larger than its container can describe (WAV, AIFF and the like count their bytes in
//   32 bits) is refused before any work, except WAV and WAVEX, which become RF64, the same format
//   with 64-bit sizes; the choice says so in a note.
#pragma once

#include <sndfile.h>

#include <optional>
#include <string>
#include <vector>

namespace hushmark::cli {

struct FormatRequest {
    std::string target;                 // the name shown in messages
    bool nameTellsType = false;         // -o NAME: the name's extension chooses the type
    bool inputNameHasType = true;       // the input's own name has a known extension
    std::optional<std::string> type;    // --type
    bool floatSamples = false;          // --float
};

struct FormatChoice {
    int format = 0;
    std::vector<std::string> notes;  // what the user should know about the choice, as warnings
};

// Throws FileError, naming the target, when no format can be chosen or the result cannot be held.
FormatChoice chooseOutputFormat(const SF_INFO& input, const FormatRequest& request);

// Whether a --type name is known; the list of names for messages.
bool knownTypeName(const std::string& name);
std::string typeNames();

// For checks of the command line: why a name given with -o (or --residual) cannot tell its
// type, or "" when it can. `inputName` is the input's name.
std::string nameTypeProblem(const std::string& name, const std::string& inputName);

// The extension of `path`'s last component in lower case ("" when there is none).
std::string extensionOf(const std::string& path);

// The name of an input's result in --output-dir: the input's own name (`name`, no folder), its
// extension replaced by --type's where one is given.
std::string resultName(const std::string& name, const std::optional<std::string>& type);

// The usual extension of a --type's files ("wav" for wav, wavex and rf64 alike... "flac").
std::string extensionOfType(const std::string& name);

}  // namespace hushmark::cli
