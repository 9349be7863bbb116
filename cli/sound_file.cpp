#include "cli/sound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace hushmark::cli {

namespace {

constexpr std::array<int, 10> kTextFields = {SF_STR_TITLE,   SF_STR_COPYRIGHT, SF_STR_SOFTWARE, SF_STR_ARTIST,
                                             SF_STR_COMMENT, SF_STR_DATE,      SF_STR_ALBUM,    SF_STR_LICENSE,
                                             SF_STR_TRACKNUMBER, SF_STR_GENRE};

std::string libraryMessage(SNDFILE* file) {
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// libsndfile opens a WAV or AIFF file whose data chunk is cut short and simply reports fewer frames;
// its log keeps the header's figure as "data : <header> (should be <actual>)". A header size of 0
// or 0xFFFFFFFF is what streaming writers leave behind and is not a truncation.
bool dataChunkIsTruncated(SNDFILE* file, long long& announced, long long& present) {
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(std::string(log.data()));
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const std::string chunk = line.substr(first, 4);
        if (chunk != "data" && chunk != "SSND") continue;
        const auto colon = line.find(':', first);
        const auto should = line.find("(should be", first);
        if (colon == std::string::npos || should == std::string::npos) continue;
        long long header = 0;
        long long actual = 0;
        if (std::sscanf(line.c_str() + colon + 1, "%lld", &header) != 1) continue;
        if (std::sscanf(line.c_str() + should + 10, "%lld", &actual) != 1) continue;
        if (header == 0 || header == 0xFFFFFFFFLL || header == 0x7FFFFFFFLL) continue;
        if (header > actual) {
            announced = header;
            present = actual;
            return true;
        }
    }
    return false;
}

// Frames converted at a time between 16-bit integers and floats.
constexpr sf_count_t kShortChunk = 8192;

// Containers that keep plain 16-bit samples as they are, only in the file's byte order. For these
// libsndfile's own float conversions are the ones below; reading and writing the integers
// directly skips its conversion loops (and its small intermediate buffer, one system call per
// 4096 samples).
bool storesShortsAsTheyAre(int format) {
    if ((format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) return false;
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_CAF:
    case SF_FORMAT_AU:
        return true;
    default:
        return false;
    }
}

// 16-bit integers to floats as libsndfile reads them: the integer times 2^-15. Every integer is
// exact as a float and the product with a power of two is exact (no result below the smallest
// normal float), so the value is the same to the bit.
void shortsToFloats(const short* from, float* to, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<float>(from[k]) * (1.0f / 32768.0f);
}

// Floats to 16-bit integers as libsndfile writes them with clipping on: the float times 2^31
// (exact in float, or an infinity beyond the float range), 2^31 and above giving 32767 and -2^31
// and below -32768, otherwise rounded to a 32-bit integer in the current mode (nearest, half to
// even) whose upper 16 bits are the sample (an arithmetic shift, so rounding towards minus
// infinity). Holding the product at the largest float below 2^31 first gives the same result (it
// shifts down to 32767) and keeps the conversion in range; at -2^31 the conversion is exact. With
// SSE2 (every x86-64 CPU) eight samples at a time; the final packing to 16 bits never saturates,
// the values being in range already. Returns false, with `to` unusable, if some sample is not a
// finite number (tested on the way: all exponent bits set).
bool floatsToShorts(const float* from, short* to, std::size_t n) {
    constexpr float kScale = 2147483648.0f;      // 2^31
    constexpr float kHighest = 2147483520.0f;    // the largest float below 2^31
    std::size_t k = 0;
    bool finite = true;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(kScale);
    const __m128 low = _mm_set1_ps(-kScale);
    const __m128 high = _mm_set1_ps(kHighest);
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    __m128i special = _mm_setzero_si128();
    for (; k + 8 <= n; k += 8) {
        const __m128 x = _mm_loadu_ps(from + k);
        const __m128 y = _mm_loadu_ps(from + k + 4);
        special = _mm_or_si128(special, _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(x), exponent), exponent));
        special = _mm_or_si128(special, _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(y), exponent), exponent));
        const __m128 a = _mm_max_ps(_mm_min_ps(_mm_mul_ps(x, scale), high), low);
        const __m128 b = _mm_max_ps(_mm_min_ps(_mm_mul_ps(y, scale), high), low);
        const __m128i upperA = _mm_srai_epi32(_mm_cvtps_epi32(a), 16);
        const __m128i upperB = _mm_srai_epi32(_mm_cvtps_epi32(b), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_packs_epi32(upperA, upperB));
    }
    finite = _mm_movemask_epi8(special) == 0;
#endif
    for (; k < n && finite; ++k) {
        finite = std::isfinite(from[k]);
        const float scaled = std::clamp(from[k] * kScale, -kScale, kHighest);
        if (finite) to[k] = static_cast<short>(std::lrint(scaled) >> 16);
    }
    return finite;
}

}  // namespace

// Mono is a plain copy and stereo a loop of its own, the common cases; other counts go channel
// by channel.
void deinterleave(const float* frames, std::size_t count, std::size_t channelCount, float* const* channels) {
    if (channelCount == 1) {
        std::memcpy(channels[0], frames, count * sizeof(float));
    } else if (channelCount == 2) {
        float* left = channels[0];
        float* right = channels[1];
        for (std::size_t i = 0; i < count; ++i) {
            left[i] = frames[2 * i];
            right[i] = frames[2 * i + 1];
        }
    } else {
        for (std::size_t ch = 0; ch < channelCount; ++ch) {
            float* samples = channels[ch];
            for (std::size_t i = 0; i < count; ++i) samples[i] = frames[i * channelCount + ch];
        }
    }
}

void interleave(const float* const* channels, std::size_t count, std::size_t channelCount, float* frames) {
    if (channelCount == 1) {
        std::memcpy(frames, channels[0], count * sizeof(float));
    } else if (channelCount == 2) {
        const float* left = channels[0];
        const float* right = channels[1];
        for (std::size_t i = 0; i < count; ++i) {
            frames[2 * i] = left[i];
            frames[2 * i + 1] = right[i];
        }
    } else {
        for (std::size_t ch = 0; ch < channelCount; ++ch) {
            const float* samples = channels[ch];
            for (std::size_t i = 0; i < count; ++i) frames[i * channelCount + ch] = samples[i];
        }
    }
}

bool allFinite(const float* samples, std::size_t n) {
    // A float is an infinity or a NaN exactly when its exponent bits are all set; one pass without
    // branches, which runs in vector registers.
    std::uint32_t special = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, samples + k, sizeof bits);
        special |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return special == 0;
}

SoundFile::SoundFile(SNDFILE* file, SF_INFO info, std::string name, int ownedFd)
    : file_(file), info_(info), name_(std::move(name)), ownedFd_(ownedFd),
      shortSamples_(storesShortsAsTheyAre(info.format)) {}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), info_(other.info_), name_(std::move(other.name_)),
      position_(other.position_), ownedFd_(std::exchange(other.ownedFd_, -1)), shortSamples_(other.shortSamples_),
      shorts_(std::move(other.shorts_)) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) sf_close(file_);
        if (ownedFd_ >= 0) ::close(ownedFd_);
        file_ = std::exchange(other.file_, nullptr);
        info_ = other.info_;
        name_ = std::move(other.name_);
        position_ = other.position_;
        ownedFd_ = std::exchange(other.ownedFd_, -1);
        shortSamples_ = other.shortSamples_;
        shorts_ = std::move(other.shorts_);
    }
    return *this;
}

SoundFile::~SoundFile() {
    if (file_ != nullptr) sf_close(file_);
    if (ownedFd_ >= 0) ::close(ownedFd_);
}

void SoundFile::fail(const std::string& what) const {
    throw FileError(quoted(name_) + ": " + what + ": " + libraryMessage(file_));
}

SoundFile SoundFile::openRead(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) throw FileError(quoted(path) + ": no such file");
        if (error == EACCES) throw FileError(quoted(path) + ": permission denied (the file cannot be read)");
        throw FileError(quoted(path) + ": cannot open: " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const bool folder = S_ISDIR(status.st_mode);
        ::close(fd);
        throw FileError(quoted(path) + (folder ? ": is a folder, not an audio file" : ": is not a regular file"));
    }
    SF_INFO info{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        ::close(fd);
        if (status.st_size == 0) throw FileError(quoted(path) + ": is empty (0 bytes), not an audio file");
        throw FileError(quoted(path) + ": not an audio file this program can read (" + libraryMessage(nullptr) + ")");
    }
    SoundFile sound(file, info, path, fd);
    long long announced = 0;
    long long present = 0;
    if (dataChunkIsTruncated(file, announced, present)) {
        throw FileError(quoted(path) + ": the file is truncated: its header announces " + std::to_string(announced) +
                        " bytes of audio but only " + std::to_string(present) + " are there");
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        throw FileError(quoted(path) + ": the file reports no usable channels, rate or length");
    }
    return sound;
}

SoundFile SoundFile::openWrite(int fd, const std::string& displayName, SF_INFO info) {
    if (!sf_format_check(&info)) {
        throw FileError(quoted(displayName) + ": this program cannot write " + describeFormat(info.format) +
                        " with " + std::to_string(info.channels) + " channels at " +
                        std::to_string(info.samplerate) + " Hz");
    }
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        throw FileError(quoted(displayName) + ": cannot start writing: " + libraryMessage(nullptr));
    }
    SoundFile sound(file, info, displayName, -1);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return sound;
}

void SoundFile::seek(sf_count_t frame) {
    if (frame == position_) return;
    if (sf_seek(file_, frame, SEEK_SET) != frame) fail("cannot seek to frame " + std::to_string(frame));
    position_ = frame;
}

sf_count_t SoundFile::readShortFrames(float* interleaved, sf_count_t count) {
    const auto nch = static_cast<std::size_t>(info_.channels);
    sf_count_t got = 0;
    while (got < count) {
        const sf_count_t chunk = std::min(count - got, kShortChunk);
        shorts_.resize(static_cast<std::size_t>(chunk) * nch);
        const sf_count_t read = sf_readf_short(file_, shorts_.data(), chunk);
        if (read <= 0) break;
        shortsToFloats(shorts_.data(), interleaved + static_cast<std::size_t>(got) * nch, static_cast<std::size_t>(read) * nch);
        got += read;
        if (read != chunk) break;
    }
    return got;
}

sf_count_t SoundFile::writeShortFrames(const float* interleaved, sf_count_t count) {
    const auto nch = static_cast<std::size_t>(info_.channels);
    sf_count_t put = 0;
    while (put < count) {
        const sf_count_t chunk = std::min(count - put, kShortChunk);
        const float* from = interleaved + static_cast<std::size_t>(put) * nch;
        const std::size_t items = static_cast<std::size_t>(chunk) * nch;
        sf_count_t written = 0;
        shorts_.resize(items);
        if (floatsToShorts(from, shorts_.data(), items)) {
            written = sf_writef_short(file_, shorts_.data(), chunk);
        } else {
            // What becomes of a NaN or an infinity is libsndfile's own affair.
            written = sf_writef_float(file_, from, chunk);
        }
        if (written > 0) put += written;
        if (written != chunk) break;
    }
    return put;
}

void SoundFile::readFrames(float* interleaved, sf_count_t count) {
    if (count <= 0) return;
    const sf_count_t got = shortSamples_ ? readShortFrames(interleaved, count) : sf_readf_float(file_, interleaved, count);
    if (got > 0) position_ += got;
    if (got != count) {
        if (sf_error(file_) != SF_ERR_NO_ERROR) fail("reading failed at frame " + std::to_string(position_));
        throw FileError(quoted(name_) + ": the file ends early: " + std::to_string(got) + " of " +
                        std::to_string(count) + " frames could be read at frame " + std::to_string(position_));
    }
}

void SoundFile::writeFrames(const float* interleaved, sf_count_t count) {
    if (count <= 0) return;
    const sf_count_t put = shortSamples_ ? writeShortFrames(interleaved, count) : sf_writef_float(file_, interleaved, count);
    if (put > 0) position_ += put;
    if (put != count) fail("writing failed at frame " + std::to_string(position_) + " (is the disk full?)");
}

void SoundFile::close() {
    SNDFILE* file = std::exchange(file_, nullptr);
    if (file == nullptr) return;
    const int error = sf_error(file);
    const int closed = sf_close(file);
    if (ownedFd_ >= 0) ::close(std::exchange(ownedFd_, -1));
    if (error != SF_ERR_NO_ERROR || closed != 0) {
        throw FileError(quoted(name_) + ": finishing the file failed: " + sf_error_number(closed != 0 ? closed : error));
    }
}

TextMetadata SoundFile::textMetadata() const {
    TextMetadata metadata;
    for (const int field : kTextFields) {
        if (const char* text = sf_get_string(file_, field); text != nullptr && *text != '\0') {
            metadata.strings.emplace_back(field, text);
        }
    }
    return metadata;
}

void SoundFile::setTextMetadata(const TextMetadata& metadata) {
    for (const auto& [field, text] : metadata.strings) {
        // A format without room for a field answers an error; the audio itself is unaffected.
        sf_set_string(file_, field, text.c_str());
    }
}

std::vector<int> SoundFile::channelMap() const {
    std::vector<int> map(static_cast<std::size_t>(info_.channels), 0);
    const int size = static_cast<int>(map.size() * sizeof(int));
    if (sf_command(file_, SFC_GET_CHANNEL_MAP_INFO, map.data(), size) != SF_TRUE) map.clear();
    return map;
}

void SoundFile::setChannelMap(const std::vector<int>& map) {
    if (map.size() != static_cast<std::size_t>(info_.channels)) return;
    std::vector<int> copy = map;
    sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, copy.data(), static_cast<int>(copy.size() * sizeof(int)));
}

bool holdsValuesBeyondFullScale(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

double pcmFullScale(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 128.0;
    case SF_FORMAT_PCM_16: return 32768.0;
    case SF_FORMAT_PCM_24: return 8388608.0;
    case SF_FORMAT_PCM_32: return 2147483648.0;
    default: return 0.0;
    }
}

int outputFormat(const SF_INFO& input, const std::string& target, bool floatSamples, bool followExtension) {
    struct Container {
        const char* extension;
        int major;
        int codec;  // the container's own sample format, or 0
    };
    static constexpr Container kContainers[] = {
        {"wav", SF_FORMAT_WAV, 0},   {"flac", SF_FORMAT_FLAC, 0}, {"aif", SF_FORMAT_AIFF, 0},
        {"aiff", SF_FORMAT_AIFF, 0}, {"aifc", SF_FORMAT_AIFF, 0}, {"au", SF_FORMAT_AU, 0},
        {"snd", SF_FORMAT_AU, 0},    {"caf", SF_FORMAT_CAF, 0},   {"w64", SF_FORMAT_W64, 0},
        {"rf64", SF_FORMAT_RF64, 0}, {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS}, {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS}, {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    };
    int major = input.format & SF_FORMAT_TYPEMASK;
    int endian = input.format & SF_FORMAT_ENDMASK;
    const int subtype = input.format & SF_FORMAT_SUBMASK;
    int codec = 0;
    const std::string name = target.substr(target.find_last_of('/') == std::string::npos ? 0 : target.find_last_of('/') + 1);
    if (const auto dot = name.find_last_of('.'); followExtension && dot != std::string::npos && dot > 0) {
        std::string extension = name.substr(dot + 1);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const Container& container : kContainers) {
            if (extension == container.extension && container.major != major) {
                major = container.major;
                codec = container.codec;
                endian = 0;
            }
        }
    }
    const bool changed = major != (input.format & SF_FORMAT_TYPEMASK);
    std::vector<int> candidates;
    if (floatSamples) candidates = {SF_FORMAT_FLOAT};
    else if (changed) {
        // A codec of the old container (MP3 in a WAV, say) is not carried over, plain samples are.
        const bool plain = pcmFullScale(subtype) > 0.0 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
        if (codec != 0) candidates.push_back(codec);
        if (plain) candidates.push_back(subtype);
        candidates.push_back(SF_FORMAT_PCM_24);
        candidates.push_back(SF_FORMAT_PCM_16);
    }
    else candidates = {subtype};
    for (const int candidate : candidates) {
        SF_INFO info{};
        info.samplerate = input.samplerate;
        info.channels = input.channels;
        info.format = major | candidate | endian;
        if (sf_format_check(&info)) return info.format;
    }
    const std::string container = describeFormat(major | SF_FORMAT_PCM_16);
    const std::string kind = container.substr(0, container.find(' '));
    if (floatSamples) throw FileError(quoted(target) + ": " + kind + " files cannot hold float samples");
    throw FileError(quoted(target) + ": " + kind + " files cannot hold " + std::to_string(input.channels) +
                    " channels at " + std::to_string(input.samplerate) + " Hz in this sample format" +
                    (changed ? "" : " (try --float, or another output file type such as .wav)"));
}

std::string describeFormat(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    std::string text = "unknown format";
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.extension != nullptr) {
        text = major.extension;
        // libsndfile names these containers by rarer extensions.
        if (text == "oga") text = "ogg";
        if (text == "m1a") text = "mpeg";
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_MPEG_LAYER_III: return "MP3";
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return text + " 8-bit";
    case SF_FORMAT_PCM_16: return text + " 16-bit";
    case SF_FORMAT_PCM_24: return text + " 24-bit";
    case SF_FORMAT_PCM_32: return text + " 32-bit";
    case SF_FORMAT_FLOAT: return text + " float";
    case SF_FORMAT_DOUBLE: return text + " double";
    default: break;
    }
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name != nullptr) {
        return text + " " + sub.name;
    }
    return text;
}

}  // namespace hushmark::cli
