// The encoder settings of a lossy result (MP3, Ogg Vorbis, Opus): by default the input's own
// bitrate or quality, where it can be read, so that cleaning a file does not quietly cost it
// quality; or what --quality asks for.
//
// What is read from the input: an Ogg Vorbis file's nominal bitrate (its identification header
// records the quality it was made at); for MP3 and Opus the average bitrate, the file's bytes
// less its ID3 tags over its duration. libsndfile sets every encoder by one "compression level"
// from 0 to 1: for MP3 the bitrate runs linearly from the highest to the lowest of the MPEG
// version's table (an MP3 result has the constant bitrate of that table nearest the input's
// average), for Opus from 256 to 6 kb/s per channel; for Vorbis the level is a quality, found by
// trial encodes in memory whose headers give the nominal bitrate.
#pragma once

#include <sndfile.h>

#include <optional>
#include <string>

#include "cli/sound_file.h"

namespace hushmark::cli {

// --quality: a quality from 0 (smallest file) to 10 (best), or a bitrate in bits per second.
struct QualityRequest {
    std::optional<double> quality;
    std::optional<double> bitrate;
};

// Reads "0" to "10" (fractions allowed) or a bitrate such as "128k" or "96000"; std::nullopt
// when the text is neither.
std::optional<QualityRequest> parseQuality(const std::string& text);

struct EncoderSetting {
    std::optional<int> bitrateMode;  // SF_BITRATE_MODE_*
    std::optional<double> level;     // SFC_SET_COMPRESSION_LEVEL
};

// Whether a format is one of the lossy codecs set here.
bool isLossy(int format);

// Their names, for messages: "MP3, Ogg Vorbis, Opus".
const char* lossyCodecNames();

// The setting for a result of `output`'s format from `source` (its file at `inputPath`). Without
// a request and without a readable bitrate: libsndfile's defaults.
EncoderSetting encoderSetting(const SF_INFO& output, const SoundFile& source, const std::string& inputPath,
                              const std::optional<QualityRequest>& request);

// Applies the setting before any audio is written.
void applyEncoderSetting(SoundFile& file, const EncoderSetting& setting);

// The average bitrate of a lossy file in bits per second (its bytes less ID3 tags over its
// duration), or 0 when it cannot be told.
double averageBitrate(const std::string& path, const SF_INFO& info);

}  // namespace hushmark::cli
