#include "cli/lossy_encoding.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "cli/memory_file.h"

namespace hushmark::cli {

namespace {

std::vector<unsigned char> headOf(const std::string& path, std::size_t bytes) {
    std::vector<unsigned char> head(bytes, 0);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(bytes));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The nominal bitrate in a Vorbis identification header ("\x01vorbis", version, channels, rate,
// maximum, nominal, minimum), or 0.
double vorbisNominalBitrate(const std::vector<unsigned char>& bytes) {
    static const unsigned char kMark[] = {0x01, 'v', 'o', 'r', 'b', 'i', 's'};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(kMark), std::end(kMark));
    if (at == bytes.end() || bytes.end() - at < 28) return 0.0;
    const auto nominal = static_cast<std::int32_t>(littleEndian32(&*at + 20));
    return nominal > 0 ? nominal : 0.0;
}

// An ID3v2 tag's size at the start (its 10-byte header and a 28-bit size), or 0.
std::size_t id3v2Size(const std::vector<unsigned char>& head) {
    if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3') return 0;
    return 10 + ((head[6] & 0x7Fu) << 21 | (head[7] & 0x7Fu) << 14 | (head[8] & 0x7Fu) << 7 | (head[9] & 0x7Fu));
}

// The bitrates of MPEG layer III frames (bits per second): MPEG-1 from 32 kHz up, MPEG-2 and
// 2.5 below. libsndfile's level runs linearly from the highest to the lowest.
const std::vector<double>& mpegBitrates(int rate) {
    static const std::vector<double> kMpeg1 = {32e3, 40e3, 48e3, 56e3, 64e3, 80e3, 96e3, 112e3,
                                               128e3, 160e3, 192e3, 224e3, 256e3, 320e3};
    static const std::vector<double> kMpeg2 = {8e3, 16e3, 24e3, 32e3, 40e3, 48e3, 56e3, 64e3,
                                               80e3, 96e3, 112e3, 128e3, 144e3, 160e3};
    return rate >= 32000 ? kMpeg1 : kMpeg2;
}

// The level of the constant bitrate nearest `bitrate`.
double mpegLevel(int rate, double bitrate) {
    const std::vector<double>& table = mpegBitrates(rate);
    double nearest = table.front();
    for (const double b : table) {
        if (std::abs(b - bitrate) < std::abs(nearest - bitrate)) nearest = b;
    }
    return (table.back() - nearest) / (table.back() - table.front());
}

double opusLevel(double bitrate, int channels) {
    const double perChannel = bitrate / std::max(channels, 1);
    return std::clamp((256000.0 - perChannel) / 250000.0, 0.0, 1.0);
}

// The bytes of `frames` frames of `samples` encoded at `level` in the output's format, in memory;
// nothing when the encoder cannot be opened.
std::optional<std::vector<unsigned char>> trialEncode(const SF_INFO& output, double level, const float* samples,
                                                      sf_count_t frames) {
    MemoryFile memory;
    SF_INFO info{};
    info.samplerate = output.samplerate;
    info.channels = output.channels;
    info.format = output.format;
    SNDFILE* file = memory.open(SFM_WRITE, info);
    if (file == nullptr) return std::nullopt;
    sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    sf_writef_float(file, samples, frames);
    sf_close(file);
    const auto& bytes = memory.bytes();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// The nominal bitrate a Vorbis encoder announces at `level`, from a trial encode in memory.
double vorbisBitrateAt(const SF_INFO& output, double level) {
    const std::vector<float> silence(static_cast<std::size_t>(256 * output.channels), 0.0f);
    const auto bytes = trialEncode(output, level, silence.data(), 256);
    return bytes ? vorbisNominalBitrate(*bytes) : 0.0;
}

// The average bitrate of `frames` frames of `samples` encoded at `level` (a trial in memory).
double trialBitrate(const SF_INFO& output, double level, const std::vector<float>& samples, sf_count_t frames) {
    if (frames <= 0) return 0.0;
    const auto bytes = trialEncode(output, level, samples.data(), frames);
    if (!bytes) return 0.0;
    return static_cast<double>(bytes->size()) * 8.0 * output.samplerate / static_cast<double>(frames);
}

// The Vorbis level whose nominal bitrate is nearest `bitrate`: the bitrate falls as the level
// rises, so a bisection finds it.
double vorbisLevel(const SF_INFO& output, double bitrate) {
    double low = 0.0;
    double high = 1.0;
    for (int step = 0; step < 14; ++step) {
        const double middle = 0.5 * (low + high);
        if (vorbisBitrateAt(output, middle) > bitrate) low = middle;
        else high = middle;
    }
    return 0.5 * (low + high);
}

}  // namespace

bool isLossy(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

const char* lossyCodecNames() { return "MP3, Ogg Vorbis, Opus"; }

std::optional<QualityRequest> parseQuality(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || !std::isfinite(value) || end == text.c_str()) return std::nullopt;
    const std::string unit(end);
    QualityRequest request;
    if (unit.empty() && value >= 0.0 && value <= 10.0) {
        request.quality = value;
        return request;
    }
    const double bitrate = unit == "k" || unit == "K" ? value * 1000.0 : unit.empty() ? value : -1.0;
    if (bitrate < 1000.0 || bitrate > 2000000.0) return std::nullopt;
    request.bitrate = bitrate;
    return request;
}

double averageBitrate(const std::string& path, const SF_INFO& info) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || info.frames <= 0 || info.samplerate <= 0) {
        return 0.0;
    }
    double bytes = static_cast<double>(status.st_size);
    bytes -= static_cast<double>(id3v2Size(headOf(path, 10)));
    std::ifstream in(path, std::ios::binary);
    if (status.st_size >= 128 && in.seekg(-128, std::ios::end)) {
        char tag[3] = {};
        in.read(tag, 3);
        if (in && std::memcmp(tag, "TAG", 3) == 0) bytes -= 128.0;
    }
    const double seconds = static_cast<double>(info.frames) / info.samplerate;
    return bytes > 0.0 ? bytes * 8.0 / seconds : 0.0;
}

EncoderSetting encoderSetting(const SF_INFO& output, const SoundFile& source, const std::string& inputPath,
                              const std::optional<QualityRequest>& request) {
    EncoderSetting setting;
    const SF_INFO& input = source.info();
    const int codec = output.format & SF_FORMAT_SUBMASK;
    if (!isLossy(output.format)) return setting;

    if (request && request->quality) {
        setting.level = 1.0 - *request->quality / 10.0;
        if (codec == SF_FORMAT_MPEG_LAYER_III) setting.bitrateMode = SF_BITRATE_MODE_VARIABLE;
        return setting;
    }
    double bitrate = request && request->bitrate ? *request->bitrate : 0.0;
    if (bitrate == 0.0 && isLossy(input.format)) {
        if ((input.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
            bitrate = vorbisNominalBitrate(headOf(inputPath, 65536));
        }
        if (bitrate == 0.0) bitrate = averageBitrate(inputPath, input);
    }
    if (bitrate <= 0.0) return setting;  // nothing to match: the encoder's defaults

    switch (codec) {
    case SF_FORMAT_MPEG_LAYER_III:
        // A constant bitrate: LAME's average mode falls well short of its target on noisy
        // material, and a variable one has no target at all.
        setting.level = mpegLevel(output.samplerate, bitrate);
        setting.bitrateMode = SF_BITRATE_MODE_CONSTANT;
        break;
    case SF_FORMAT_OPUS:
        setting.level = opusLevel(bitrate, output.channels);
        break;
    case SF_FORMAT_VORBIS: {
        setting.level = vorbisLevel(output, bitrate);
        if (request && request->bitrate) break;
        // Decoded audio encoded again at the same quality takes fewer bits than it did (what the
        // first encoding left out costs nothing now): a trial encode of the input's first ten
        // seconds at that quality tells by how much, and the quality is raised to make up for it.
        const double average = averageBitrate(inputPath, input);
        if (average <= 0.0 || input.channels != output.channels) break;
        try {
            SoundFile excerpt = source.openAgain();
            const sf_count_t frames = std::min<sf_count_t>(excerpt.frames(), 10 * static_cast<sf_count_t>(input.samplerate));
            std::vector<float> samples(static_cast<std::size_t>(frames) * static_cast<std::size_t>(input.channels));
            excerpt.readFrames(samples.data(), frames);
            const double again = trialBitrate(output, *setting.level, samples, frames);
            if (again > 0.0) setting.level = vorbisLevel(output, bitrate * average / again);
        } catch (const FileError&) {
            // Without the trial the input's own quality stands.
        }
        break;
    }
    default:
        break;
    }
    return setting;
}

void applyEncoderSetting(SoundFile& file, const EncoderSetting& setting) {
    // The answers are not a guide: libsndfile 1.2 answers 0 to a bitrate mode the MP3 encoder
    // takes, and to the level 1.0 that it takes too.
    if (setting.bitrateMode) {
        int mode = *setting.bitrateMode;
        sf_command(file.handle(), SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    if (setting.level) {
        double level = *setting.level;
        sf_command(file.handle(), SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
}

}  // namespace hushmark::cli
