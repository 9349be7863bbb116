#include "cli/output_format.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "cli/pending_file.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

struct FileType {
    const char* name;                       // for --type
    int major;
    int codec;                              // the container's own sample format, or 0
    std::vector<std::string> extensions;    // the first is the usual one
    std::vector<int> alsoNamed;             // other containers that go by these extensions
};

// Every container libsndfile writes, by the names and extensions users know them by. A NIST
// SPHERE file is usually named .wav (as in the speech corpora), WAVEX and RF64 files always are;
// a broadcast WAV (a WAV with a bext chunk) is also named .bwf.
const std::vector<FileType>& fileTypes() {
    static const std::vector<FileType> kTypes = {
        {"wav", SF_FORMAT_WAV, 0, {"wav", "wave", "bwf"}, {SF_FORMAT_WAVEX, SF_FORMAT_RF64, SF_FORMAT_NIST}},
        {"wavex", SF_FORMAT_WAVEX, 0, {}, {}},
        {"rf64", SF_FORMAT_RF64, 0, {"rf64"}, {}},
        {"w64", SF_FORMAT_W64, 0, {"w64"}, {}},
        {"aiff", SF_FORMAT_AIFF, 0, {"aiff", "aif", "aifc"}, {}},
        {"caf", SF_FORMAT_CAF, 0, {"caf"}, {}},
        {"au", SF_FORMAT_AU, 0, {"au", "snd"}, {}},
        {"flac", SF_FORMAT_FLAC, 0, {"flac"}, {}},
        {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, {"ogg", "oga"}, {}},
        {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, {"opus"}, {}},
        {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, {"mp3"}, {}},
        {"nist", SF_FORMAT_NIST, 0, {"nist", "sph"}, {}},
        {"ircam", SF_FORMAT_IRCAM, 0, {"sf", "ircam"}, {}},
        {"voc", SF_FORMAT_VOC, 0, {"voc"}, {}},
        {"paf", SF_FORMAT_PAF, 0, {"paf"}, {}},
        {"svx", SF_FORMAT_SVX, 0, {"svx", "8svx", "iff"}, {}},
        {"mat", SF_FORMAT_MAT5, 0, {"mat"}, {SF_FORMAT_MAT4}},
        {"pvf", SF_FORMAT_PVF, 0, {"pvf"}, {}},
        {"xi", SF_FORMAT_XI, 0, {"xi"}, {}},
        {"htk", SF_FORMAT_HTK, 0, {"htk"}, {}},
        {"sds", SF_FORMAT_SDS, 0, {"sds"}, {}},
        {"avr", SF_FORMAT_AVR, 0, {"avr"}, {}},
        {"wve", SF_FORMAT_WVE, 0, {"wve"}, {}},
        {"mpc2k", SF_FORMAT_MPC2K, 0, {"mpc"}, {}},
        {"sd2", SF_FORMAT_SD2, 0, {"sd2"}, {}},
    };
    return kTypes;
}

// Expects the form extensionOf gives: lower case, no dot. An empty extension matches no row and
// gives null.
const FileType* typeByExtension(const std::string& extension) {
    for (const FileType& type : fileTypes()) {
        if (std::find(type.extensions.begin(), type.extensions.end(), extension) != type.extensions.end()) return &type;
    }
    return nullptr;
}

// The match is exact, so "WAV" is not found where "wav" is.
const FileType* typeByName(const std::string& name) {
    for (const FileType& type : fileTypes()) {
        if (name == type.name) return &type;
    }
    return nullptr;
}

// Whether a file of `format` may be named with `extension` and keep its own container.
bool goesBy(const std::string& extension, int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    for (const FileType& type : fileTypes()) {
        if (std::find(type.extensions.begin(), type.extensions.end(), extension) == type.extensions.end()) continue;
        // An RF64 input named .wav passes through alsoNamed and stays RF64, but a WAV input named
        // .rf64 does not pass and is converted.
        const bool container = type.major == major ||
                               std::find(type.alsoNamed.begin(), type.alsoNamed.end(), major) != type.alsoNamed.end();
        // .ogg names an Ogg file of any codec; .opus names Opus alone.
        const bool codec = type.codec == 0 || type.name == std::string("ogg") || type.codec == (format & SF_FORMAT_SUBMASK);
        if (container && codec) return true;
    }
    return false;
}

// Containers whose sizes are counted in 64 bits (or not at all): any length fits.
bool holdsAnySize(int major) {
    switch (major) {
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
        return true;
    default:
        return false;
    }
}

// Bytes of one sample as stored; at least 1 for the packed codecs (an upper bound for them).
double bytesPerSample(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 1;
    }
}

// What a 32-bit container holds, less room for its header and metadata chunks.
constexpr double kLargest32BitFile = 4294967295.0 - 1048576.0;

// `format` in the byte order `endian` where libsndfile writes that, else in the file type's own
// (SF_ENDIAN_FILE); 0 where it writes neither.
int writableFormat(const SF_INFO& input, int format, int endian) {
    SF_INFO info{};
    info.samplerate = input.samplerate;
    info.channels = input.channels;
    for (const int order : {endian, static_cast<int>(SF_ENDIAN_FILE)}) {
        info.format = format | order;
        if (sf_format_check(&info)) return info.format;
    }
    return 0;
}

// The input's samples as a note names them ("32-bit", "64-bit float"), where a result of
// `subtype` holds fewer bits of them: wider integers, or floats written as integers (which also
// clip what lies beyond full scale). "" where nothing is lost or the result is a lossy codec.
std::string depthLost(int input, int subtype) {
    const double kept = pcmFullScale(subtype);
    if (kept == 0.0) return "";
    if (input == SF_FORMAT_FLOAT) return "32-bit float";
    if (input == SF_FORMAT_DOUBLE) return "64-bit float";
    if (pcmFullScale(input) > kept) return std::to_string(static_cast<int>(bytesPerSample(input)) * 8) + "-bit";
    return "";
}

std::string kindOf(int major) {
    // describeFormat gets a whole format, so a sample format is added to the container; only the
    // text before the first space is kept, or all of it if there is none.
    const std::string container = describeFormat(major | SF_FORMAT_PCM_16);
    return container.substr(0, container.find(' '));
}

std::string gigabytes(double bytes) {
    char text[32];
    // Decimal gigabytes: 5529600000 bytes read "5.5 GB".
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

std::string extensionOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // Only the last path component counts, so the dot in "v1.2/take" is not taken for an
    // extension.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // No dot, a leading dot only (".wav") and a trailing dot ("take.") all count as no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    std::string extension = name.substr(dot + 1);
    // std::tolower is undefined for negative values, which a plain char can hold in non-ASCII
    // names, hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool knownTypeName(const std::string& name) { return typeByName(name) != nullptr; }

std::string typeNames() {
    std::string names;
    for (const FileType& type : fileTypes()) {
        // knownTypeName still accepts "sd2"; chooseOutputFormat then refuses it with a message of
        // its own.
        if (type.major == SF_FORMAT_SD2) continue;  // read, never written
        if (!names.empty()) names += ' ';
        names += type.name;
    }
    return names;
}

// With type "mp3", both "take.flac" and "take" become "take.mp3". The type must be one
// knownTypeName accepts: for an unknown one extensionOfType gives "", leaving a bare dot after the
// stem.
std::string resultName(const std::string& name, const std::optional<std::string>& type) {
    if (!type) return name;
    const std::string stem = extensionOf(name).empty() ? name : name.substr(0, name.find_last_of('.'));
    return stem + "." + extensionOfType(*type);
}

std::string extensionOfType(const std::string& name) {
    const FileType* type = typeByName(name);
    if (type == nullptr) return "";
    if (!type->extensions.empty()) return type->extensions.front();
    return "wav";  // WAVEX
}

namespace {

std::string noExtension(const std::string& name) {
    return "'" + name + "' has no extension to tell its file type: add one (.wav, .flac, ...) or give --type TYPE";
}

std::string unknownExtension(const std::string& name, const std::string& extension) {
    return "'" + name + "': ." + extension + " names no file type this program writes; end the name in a known " +
           "extension (.wav .flac .aiff .caf .ogg .opus .mp3 ...) or give --type TYPE (" + typeNames() + ")";
}

}  // namespace

std::string nameTypeProblem(const std::string& name, const std::string& inputName) {
    if (isStreamTarget(name)) return "";  // of the input's type, as standard output is
    const std::string extension = extensionOf(name);
    if (extension.empty()) return typeByExtension(extensionOf(inputName)) == nullptr ? "" : noExtension(name);
    return typeByExtension(extension) == nullptr ? unknownExtension(name, extension) : "";
}

FormatChoice chooseOutputFormat(const SF_INFO& input, const FormatRequest& request) {
    const std::string target = "'" + request.target + "'";
    int major = input.format & SF_FORMAT_TYPEMASK;
    int endian = input.format & SF_FORMAT_ENDMASK;
    const int subtype = input.format & SF_FORMAT_SUBMASK;
    int codec = 0;

    const FileType* named = nullptr;
    bool keeps = true;
    if (request.type) {
        named = typeByName(*request.type);
        if (named == nullptr) throw FileError("unknown --type '" + *request.type + "' (" + typeNames() + ")");
        keeps = named->major == major && (named->codec == 0 || named->codec == subtype);
    } else if (request.nameTellsType) {
        const std::string extension = extensionOf(request.target);
        if (extension.empty()) {
            if (request.inputNameHasType) throw FileError(noExtension(request.target));
        } else {
            named = typeByExtension(extension);
            if (named == nullptr) throw FileError(unknownExtension(request.target, extension));
            keeps = goesBy(extension, input.format);
        }
    }
    if (named != nullptr && !keeps) {
        major = named->major;
        codec = named->codec;
        endian = 0;
    }
    const bool changed = major != (input.format & SF_FORMAT_TYPEMASK) || (codec != 0 && codec != subtype);

    std::vector<int> candidates;
    if (request.floatSamples) {
        candidates = {SF_FORMAT_FLOAT};
    } else if (changed) {
        // Plain and companded (u-law, A-law) samples go over to the new container where it takes
        // them; a codec of the old container (MP3 in a WAV, say) does not.
        const bool plain = pcmFullScale(subtype) > 0.0 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE ||
                           subtype == SF_FORMAT_ULAW || subtype == SF_FORMAT_ALAW;
        if (codec != 0) candidates.push_back(codec);
        if (subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_S8) {
            // 8-bit samples, the same 256 steps either way, go in as the container stores them:
            // unsigned in WAV and its kin, which hold no other, signed in the rest. AIFF takes
            // both, but unsigned only as an AIFC file, which many readers (sox) refuse; a raw
            // file has no convention and keeps the input's.
            const bool own = major == SF_FORMAT_RAW;
            const int other = subtype == SF_FORMAT_PCM_U8 ? SF_FORMAT_PCM_S8 : SF_FORMAT_PCM_U8;
            candidates.push_back(own ? subtype : SF_FORMAT_PCM_S8);
            candidates.push_back(own ? other : SF_FORMAT_PCM_U8);
        } else if (plain) {
            candidates.push_back(subtype);
        }
        candidates.push_back(SF_FORMAT_PCM_24);
        candidates.push_back(SF_FORMAT_PCM_16);
    } else {
        candidates = {subtype};
    }
    FormatChoice choice;
    if (major == SF_FORMAT_SD2) {
        throw FileError(target + ": SD2 files can be read but not written (their header lives in a separate "
                        "resource file); name an output of another type with -o, or give --type (e.g. aiff)");
    }
    // The input's byte order where the container holds it in that sample format, else the
    // container's own (libsndfile reads big-endian extensible WAV, but writes it little-endian
    // only).
    for (const int candidate : candidates) {
        choice.format = writableFormat(input, major | candidate, endian);
        if (choice.format != 0) break;
    }
    if (choice.format != 0 && (choice.format & SF_FORMAT_ENDMASK) != endian) {
        choice.notes.push_back(target + ": the input is " + (endian == SF_ENDIAN_BIG ? "big" : "little") +
                               "-endian, which this type of file cannot be; written in the type's usual byte order");
    }
    const std::string lost = choice.format != 0 ? depthLost(subtype, choice.format & SF_FORMAT_SUBMASK) : "";
    if (!lost.empty()) {
        const std::string written = describeFormat(choice.format);
        const bool floats = lost.find("float") != std::string::npos;
        choice.notes.push_back(target + ": " + kindOf(major) + " files cannot hold the input's " + lost +
                               " samples; written as " + written.substr(written.find(' ') + 1) +
                               (floats ? " integers, which clip peaks above full scale" : "") +
                               " (a .wav, .w64 or .caf result keeps them)");
    }
    if (choice.format == 0) {
        const std::string kind = kindOf(major);
        if (request.floatSamples) throw FileError(target + ": " + kind + " files cannot hold float samples");
        throw FileError(target + ": " + kind + " files cannot hold " + std::to_string(input.channels) +
                        " channels at " + std::to_string(input.samplerate) + " Hz in this sample format" +
                        (changed ? "" : " (try --float, or another output file type such as .wav)"));
    }

    // libsndfile refuses these rates only when writing starts, after the whole cleaning.
    constexpr int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};
    if ((choice.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS &&
        std::find(std::begin(kOpusRates), std::end(kOpusRates), input.samplerate) == std::end(kOpusRates)) {
        throw FileError(target + ": Opus files hold only 8000, 12000, 16000, 24000 or 48000 Hz, not " +
                        std::to_string(input.samplerate) + " Hz; write another type (name it .flac or .ogg, or give --type)");
    }
    const double bytes = static_cast<double>(input.frames) * input.channels * bytesPerSample(choice.format & SF_FORMAT_SUBMASK);
    if (!holdsAnySize(major) && bytes > kLargest32BitFile) {
        if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {
            choice.format = SF_FORMAT_RF64 | (choice.format & SF_FORMAT_SUBMASK);
            choice.notes.push_back(target + ": written as RF64 (WAV with 64-bit sizes): the result is " +
                                   gigabytes(bytes) + ", more than a " + kindOf(major) + " file holds (4 GB)");
        } else {
            throw FileError(target + ": the result would be " + gigabytes(bytes) + ", more than a " + kindOf(major) +
                            " file holds (4 GB); write it as RF64, W64, CAF or FLAC (name it .rf64, .w64, .caf or "
                            ".flac, or give --type)");
        }
    }
    return choice;
}

}  // namespace hushmark::cli
