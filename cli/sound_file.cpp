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
#include <limits>
#include <sstream>

#include "cli/channel_names.h"

namespace hushmark::cli {

namespace {

// The kind of file of a few containers that hold audio libsndfile does not read, told by their
// first bytes; empty for any other.
std::string foreignContainer(int fd, std::string& conversion) {
    conversion = "ffmpeg -i INPUT OUTPUT.flac";
    unsigned char head[32] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 4) return "";
    const auto starts = [&](const char* magic, std::size_t at = 0) {
        const std::size_t n = std::strlen(magic);
        return static_cast<std::size_t>(got) >= at + n && std::memcmp(head + at, magic, n) == 0;
    };
    if (starts("ftyp", 4)) return "an MP4 or M4A file (AAC or ALAC audio, or a video)";
    // A FLAC file's STREAMINFO comes first: its sample size (5 bits, less one) straddles bytes 20
    // and 21. libsndfile reads 8, 16 and 24 bits, not the 12, 20 or 32 that FLAC also allows.
    if (starts("fLaC") && (head[4] & 0x7F) == 0 && got >= 22) {
        const int bits = (((head[20] & 0x01) << 4) | (head[21] >> 4)) + 1;
        if (bits != 8 && bits != 16 && bits != 24) {
            conversion = "ffmpeg -i INPUT -c:a pcm_s24le OUTPUT.wav";
            return "a FLAC file of " + std::to_string(bits) + "-bit samples (libsndfile reads 8, 16 and 24 bits)";
        }
    }
    if (starts("BW64") && starts("WAVE", 8)) return "a BW64 file (a broadcast WAV with 64-bit sizes)";
    // A CAF file's first chunk describes the audio; its codec follows the 8-byte sample rate.
    if (starts("caff") && starts("desc", 8) && starts("alac", 28)) return "an ALAC file in a CAF container";
    if (head[0] == 0x1A && head[1] == 0x45 && head[2] == 0xDF && head[3] == 0xA3) return "a Matroska or WebM file";
    if (head[0] == 0x30 && head[1] == 0x26 && head[2] == 0xB2 && head[3] == 0x75) return "a WMA or ASF file";
    if (starts("#!AMR")) return "an AMR file";
    if (starts("wvpk")) return "a WavPack file";
    if (starts("MAC ")) return "a Monkey's Audio file";
    if (head[0] == 0xFF && (head[1] & 0xF6) == 0xF0) return "an AAC stream (ADTS)";
    return "";
}

std::string libraryMessage(SNDFILE* file) {
    std::string text = sf_strerror(file);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// What libsndfile has noted of the file so far (its header's fields, what did not add up).
std::string logOf(SNDFILE* file) {
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    return log.data();
}

// A W64 file with an extensible header whose subformat is IEEE float (as FFmpeg writes 32-bit float
// W64): libsndfile logs the subformat but reads the samples as 32-bit integers, loud noise.
bool floatReadAsIntegers(SNDFILE* file, const SF_INFO& info) {
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_W64 || subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        return false;
    }
    const std::string log = logOf(file);
    return log.find("WAVE_FORMAT_EXTENSIBLE") != std::string::npos && log.find("format : IEEE float") != std::string::npos;
}

// libsndfile opens a WAV or AIFF file whose data chunk is cut short and simply reports fewer frames;
// its log keeps the header's figure as "data : <header> (should be <actual>)". A header size of 0
// or 0xFFFFFFFF is what streaming writers leave behind and is not a truncation.
bool dataChunkIsTruncated(SNDFILE* file, long long& announced, long long& present) {
    std::istringstream lines(logOf(file));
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

// A figure libsndfile logged as "field : N" among the lines indented under a chunk's line (one
// that starts with `chunk`); -1 if there is none.
long long loggedFigure(const std::string& log, const char* chunk, const char* field) {
    std::istringstream lines(log);
    std::string line;
    bool inChunk = false;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        if (first == 0) {
            inChunk = line.compare(0, std::strlen(chunk), chunk) == 0;
            continue;
        }
        const auto colon = line.find(':', first);
        if (!inChunk || colon == std::string::npos || line.compare(first, std::strlen(field), field) != 0) continue;
        if (line.find_first_not_of(' ', first + std::strlen(field)) != colon) continue;
        long long value = 0;
        if (std::sscanf(line.c_str() + colon + 1, "%lld", &value) == 1) return value;
    }
    return -1;
}

// The size libsndfile's log gives the data chunk ("data : <size>"); -1 where it gives none.
long long dataChunkSize(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    long long size = -1;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "data") == 0 && std::sscanf(line.c_str(), "data : %lld", &size) == 1) return size;
    }
    return -1;
}

// The samples a WAV file in a format coded in blocks (IMA and MS ADPCM, GSM 6.10) holds, as its
// fact chunk counts them, where that ends within the last block: libsndfile decodes whole blocks,
// the last one padded, and would give the padding as audio. libsndfile's own count otherwise
// (no fact chunk, another format, or a count that does not fit the blocks).
sf_count_t factFrames(SNDFILE* file, const SF_INFO& info) {
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const int coding = info.format & SF_FORMAT_SUBMASK;
    if ((type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) ||
        (coding != SF_FORMAT_IMA_ADPCM && coding != SF_FORMAT_MS_ADPCM && coding != SF_FORMAT_GSM610)) {
        return info.frames;
    }
    const std::string log = logOf(file);
    const long long counted = loggedFigure(log, "fact", "frames");
    const long long perBlock = loggedFigure(log, "fmt", "Samples/Block");
    // The samples of the data chunk's blocks, a short last one included (an ADPCM encoder may end
    // with one), but not a pad byte: a GSM 6.10 block is 65 bytes, and sox and FFmpeg count the
    // pad byte after an odd number of them in the chunk's size (libsndfile's reader counts it even
    // where they do not). libsndfile then decodes one block more, made of that byte and whatever
    // follows. No block is one byte long.
    long long whole = info.frames;
    const long long align = loggedFigure(log, "fmt", "Block Align");
    const long long bytes = dataChunkSize(log);
    if (align > 0 && bytes > 0 && perBlock > 0) {
        const long long blocks = bytes / align + (bytes % align > 1 ? 1 : 0);
        whole = std::min<long long>(whole, blocks * perBlock);
    }
    if (counted < 0 || perBlock <= 0 || counted > whole || whole - counted >= perBlock) return info.frames;
    return counted;
}

// A WAV file whose data chunk is followed by more bytes that are no chunk than the chunk itself
// holds: what a recorder leaves when it stops before it writes the header's sizes (0, or those of
// its last update), the audio after them lost to a reader that trusts the header. libsndfile logs
// "data : <size>" and then, where the chunk ends, "Unknown chunk marker ... at position <p>".
// Gives the chunk's size and the bytes after it.
bool audioFollowsDataChunk(SNDFILE* file, long long fileBytes, long long& announced, long long& following) {
    std::istringstream lines(logOf(file));
    std::string line;
    bool afterData = false;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const auto at = line.find(" at position ");
        long long position = 0;
        if (afterData && line.find("Unknown chunk marker") != std::string::npos && at != std::string::npos &&
            std::sscanf(line.c_str() + at + 13, "%lld", &position) == 1) {
            following = fileBytes - position;
            return following > announced;
        }
        afterData = line.compare(first, 4, "data") == 0 && line.find("(should be") == std::string::npos &&
                    std::sscanf(line.c_str() + first, "data : %lld", &announced) == 1;
    }
    return false;
}

// What decoding a file whose header does not give its length finds.
struct DecodedLength {
    sf_count_t frames = 0;
    bool oggBreaksOff = false;  // the Ogg stream ended without the page that ends a stream
};

// Decodes the file once, on a reader of its own, to count its frames. libsndfile's Ogg reader logs
// a stream that breaks off when it reaches the end of the file: the file was cut off (a copy or a
// download stopped half-way, a recording that never finished).
DecodedLength decodedLength(const std::string& path, const std::string& name) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw FileError(quoted(name) + ": cannot open the file again to find its length");
    constexpr sf_count_t kChunk = 8192;
    std::vector<float> samples(static_cast<std::size_t>(kChunk) * static_cast<std::size_t>(info.channels));
    DecodedLength length;
    sf_count_t got = 0;
    do {
        got = sf_readf_float(file, samples.data(), kChunk);
        length.frames += got;
    } while (got == kChunk);
    const bool failed = sf_error(file) != SF_ERR_NO_ERROR;
    const std::string why = libraryMessage(file);
    length.oggBreaksOff = logOf(file).find("without an End-Of-Stream flag") != std::string::npos;
    sf_close(file);
    if (failed) throw FileError(quoted(name) + ": reading failed at frame " + std::to_string(length.frames) + ": " + why);
    return length;
}

// The bytes of an ID3v2 tag at the start of a file, given its first 10 bytes: its size in 7-bit
// bytes after the 10-byte header, and a footer of 10 if flagged; 0 where the file starts with none.
std::size_t id3v2Bytes(const unsigned char* head) {
    if (std::memcmp(head, "ID3", 3) != 0) return 0;
    std::size_t bytes = 10 + ((std::size_t{head[6]} & 0x7F) << 21 | (std::size_t{head[7]} & 0x7F) << 14 |
                              (std::size_t{head[8]} & 0x7F) << 7 | (std::size_t{head[9]} & 0x7F));
    if ((head[5] & 0x10) != 0) bytes += 10;
    return bytes;
}

// Whether an MP3 file's first frame carries a header that counts its frames (a Xing or Info
// header, as LAME and ffmpeg write, or a VBRI header). Without one, libsndfile's frame count is an
// estimate from the file's size and bitrate, which can be off by a few frames either way.
bool mp3FileCountsItsFrames(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool counts = mp3CountsItsFrames(fd);
    ::close(fd);
    return counts;
}

}  // namespace

bool mp3CountsItsFrames(int fd) {
    std::vector<unsigned char> head(65536);
    const ssize_t read = ::pread(fd, head.data(), head.size(), 0);
    const std::size_t got = read > 0 ? static_cast<std::size_t>(read) : 0;
    std::size_t at = got >= 10 ? id3v2Bytes(head.data()) : 0;
    while (at + 4 <= got && !(head[at] == 0xFF && (head[at + 1] & 0xE0) == 0xE0)) ++at;  // the frame's sync
    if (at + 4 > got) return false;
    const bool mpeg1 = ((head[at + 1] >> 3) & 3) == 3;
    const bool mono = (head[at + 3] >> 6) == 3;
    // The tag follows the side information, whose size depends on the version and the channels.
    const std::size_t xing = at + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    const auto holds = [&](std::size_t where, const char* tag) {
        return where + 4 <= got && std::memcmp(head.data() + where, tag, 4) == 0;
    };
    return holds(xing, "Xing") || holds(xing, "Info") || holds(at + 4 + 32, "VBRI");
}

namespace {

// A file's bytes read through a block read ahead, for the walks over a file's frames or pages
// below (each reads a few bytes at a time, mostly forward).
class ByteWalker {
public:
    explicit ByteWalker(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), block_(1 << 16) {}
    ByteWalker(const ByteWalker&) = delete;
    ByteWalker& operator=(const ByteWalker&) = delete;
    ~ByteWalker() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool opened() const { return fd_ >= 0; }
    // The `n` (at most a block) bytes at `at` into `out`; false where the file ends before them.
    bool read(std::int64_t at, std::size_t n, unsigned char* out) {
        if (at < start_ || at + static_cast<std::int64_t>(n) > start_ + static_cast<std::int64_t>(bytes_)) {
            const ssize_t got = ::pread(fd_, block_.data(), block_.size(), static_cast<off_t>(at));
            start_ = at;
            bytes_ = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (bytes_ < n) return false;
        }
        std::memcpy(out, block_.data() + (at - start_), n);
        return true;
    }

private:
    int fd_;
    std::vector<unsigned char> block_;
    std::int64_t start_ = 0;
    std::size_t bytes_ = 0;
};

// The bytes of a tag at `at` in an MP3 file, whose first 4 bytes are `h` (ID3v1, ID3v2, or an APE
// tag from its header or its footer); 0 where none starts there.
std::int64_t tagBytes(ByteWalker& file, std::int64_t at, const unsigned char* h) {
    unsigned char tag[32];
    if (std::memcmp(h, "TAG", 3) == 0) return 128;
    if (std::memcmp(h, "ID3", 3) == 0 && file.read(at, 10, tag)) return static_cast<std::int64_t>(id3v2Bytes(tag));
    if (std::memcmp(h, "APET", 4) != 0 || !file.read(at, 32, tag) || std::memcmp(tag, "APETAGEX", 8) != 0) return 0;
    // A header (flag bit 29) gives the size of the items and the footer after it.
    const std::int64_t size = std::int64_t{tag[12]} | std::int64_t{tag[13]} << 8 | std::int64_t{tag[14]} << 16 |
                              std::int64_t{tag[15]} << 24;
    return 32 + ((tag[23] & 0x20) != 0 ? size : 0);
}

// The bytes and samples per channel of the MPEG Layer III frame whose header is `h`, from its
// bitrate, rate and padding; 0 bytes where `h` is no such header.
struct Mp3Frame {
    std::int64_t bytes = 0;
    int samples = 0;
};

Mp3Frame mp3Frame(const unsigned char* h) {
    static const int kKbps1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kKbps2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kRates[] = {44100, 48000, 32000, 0};
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int kbps = (version == 3 ? kKbps1 : kKbps2)[h[2] >> 4];
    const int rate = kRates[(h[2] >> 2) & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || version == 1 || ((h[1] >> 1) & 3) != 1 || kbps == 0 || rate == 0) {
        return {};
    }
    const int perFrame = version == 3 ? 1152 : 576;
    return {(perFrame / 8) * 1000 * kbps / rate + ((h[2] >> 1) & 1), perFrame};
}

// The samples per channel that an MPEG Layer III file's frames hold, from their headers, so that
// the frames can be walked without decoding. Bytes that are no frame (damage) are skipped up to
// the next frame's sync, and a tag (ID3v2 first, ID3v1 or APE at the end, any of them between the
// frames of files joined end to end) as a whole. Out of step (at the start, after a tag or
// damage), a header counts only where the next frame's header follows it, so that a header-like
// pair of bytes in a tag's picture or in damage is not taken for a frame. 0 when no frame is found.
std::int64_t mp3FrameSamples(const std::string& path) {
    ByteWalker file(path);
    if (!file.opened()) return 0;
    std::int64_t at = 0;
    std::int64_t samples = 0;
    bool inStep = false;
    unsigned char h[4];
    while (file.read(at, 4, h)) {
        const std::int64_t tag = tagBytes(file, at, h);
        if (tag > 0) {
            at += tag;
            inStep = false;
            continue;
        }
        const Mp3Frame frame = mp3Frame(h);
        unsigned char next[4];
        if (frame.bytes == 0 || (!inStep && file.read(at + frame.bytes, 4, next) && mp3Frame(next).bytes == 0)) {
            ++at;  // not a Layer III frame's header: on to the next sync
            inStep = false;
            continue;
        }
        at += frame.bytes;
        samples += frame.samples;
        inStep = true;
    }
    return samples;
}

// The Ogg streams of a file that follow one another (a chain: Ogg files joined end to end, as
// `cat` or a stream recorder makes them), by the pages that begin a stream: those at the start
// (streams multiplexed side by side) begin the first part, and each group of them after other
// pages begins another. libsndfile reads only the first part. Bytes that are no page (damage) are
// skipped up to the next page's capture pattern.
int oggChainedParts(const std::string& path) {
    ByteWalker file(path);
    if (!file.opened()) return 1;
    int parts = 0;
    bool afterOtherPages = true;
    std::int64_t at = 0;
    unsigned char head[27 + 255];
    while (file.read(at, 27, head)) {
        if (std::memcmp(head, "OggS", 4) != 0 || head[4] != 0 || !file.read(at, 27 + std::size_t{head[26]}, head)) {
            ++at;
            continue;
        }
        const bool begins = (head[5] & 0x02) != 0;
        if (begins && afterOtherPages) ++parts;
        afterOtherPages = !begins;
        std::int64_t body = 0;
        for (std::size_t k = 0; k < head[26]; ++k) body += head[27 + k];
        at += 27 + head[26] + body;
    }
    return std::max(parts, 1);
}

// Refuses a format libsndfile does not write, before anything is started.
void checkWritable(const std::string& displayName, SF_INFO info) {
    if (!sf_format_check(&info)) {
        throw FileError(quoted(displayName) + ": this program cannot write " + describeFormat(info.format) +
                        " with " + std::to_string(info.channels) + " channels at " +
                        std::to_string(info.samplerate) + " Hz");
    }
}

// libsndfile on a duplicate of `fd` that it owns and closes: libsndfile 1.2.0 closes the
// descriptor it was given when it fails to open a file, even when told not to, and the caller's
// own descriptor must not go (nor be closed twice, when another thread may have its number).
SNDFILE* openOnDuplicate(int fd, int mode, SF_INFO& info) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    return sf_open_fd(duplicate, mode, &info, SF_TRUE);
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

namespace {

std::string where(const SoundFile& file, sf_count_t frame, int channel) {
    const std::vector<int> map = file.handle() != nullptr ? file.channelMap() : std::vector<int>{};
    return "at frame " + std::to_string(frame) + " in " + channelPhrase(channelName(channel, file.channels(), map));
}

std::string kindOf(double value) {
    if (std::isnan(value)) return "an invalid sample (not a number)";
    return std::string("an invalid sample (") + (value > 0 ? "+" : "-") + "infinity)";
}

}  // namespace

std::string invalidInputSample(const SoundFile& file, sf_count_t frame, int channel) {
    const std::string place = where(file, frame, channel);
    // Read again as the file stores it: a double read as a float becomes an infinity when it lies
    // beyond the float range, and the user should hear the value itself.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (!file.path().empty()) {
        SF_INFO info{};
        if (SNDFILE* again = sf_open(file.path().c_str(), SFM_READ, &info)) {
            std::vector<double> samples(static_cast<std::size_t>(info.channels));
            if (sf_seek(again, frame, SEEK_SET) == frame && sf_readf_double(again, samples.data(), 1) == 1 &&
                channel < info.channels) {
                value = samples[static_cast<std::size_t>(channel)];
            }
            sf_close(again);
        }
    }
    if (std::isfinite(value)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value);
        return quoted(file.name()) + ": the file holds a sample of " + text + " " + place +
               ", beyond the range of the 32-bit floats the plug-in works in (about 3.4e38)";
    }
    return quoted(file.name()) + ": the file holds " + kindOf(value) + " " + place;
}

std::string invalidOutputSample(const SoundFile& file, sf_count_t frame, int channel, float value) {
    return quoted(file.name()) + ": the plug-in produced " + kindOf(value) + " " + where(file, frame, channel);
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

SoundFile::SoundFile(SNDFILE* file, SF_INFO info, std::string name)
    : file_(file), info_(info), name_(std::move(name)),
      shortSamples_(storesShortsAsTheyAre(info.format)) {}

SoundFile::SoundFile(SoundFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), info_(other.info_), name_(std::move(other.name_)),
      path_(std::move(other.path_)), position_(other.position_), lengthCounted_(other.lengthCounted_),
      reportedFrames_(other.reportedFrames_), decodesToSeek_(other.decodesToSeek_), shortSamples_(other.shortSamples_),
      shorts_(std::move(other.shorts_)) {}

SoundFile& SoundFile::operator=(SoundFile&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) sf_close(file_);
        file_ = std::exchange(other.file_, nullptr);
        info_ = other.info_;
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        position_ = other.position_;
        lengthCounted_ = other.lengthCounted_;
        reportedFrames_ = other.reportedFrames_;
        decodesToSeek_ = other.decodesToSeek_;
        shortSamples_ = other.shortSamples_;
        shorts_ = std::move(other.shorts_);
    }
    return *this;
}

SoundFile::~SoundFile() {
    if (file_ != nullptr) sf_close(file_);
}

void SoundFile::fail(const std::string& what) const {
    throw FileError(quoted(name_) + ": " + what + ": " + libraryMessage(file_));
}

SoundFile SoundFile::opened(const std::string& path, const std::string& displayName) {
    const std::string& name = displayName.empty() ? path : displayName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) throw FileError(quoted(name) + ": no such file");
        if (error == EACCES) throw FileError(quoted(name) + ": permission denied (the file cannot be read)");
        throw FileError(quoted(name) + ": cannot open: " + std::strerror(error));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const bool folder = S_ISDIR(status.st_mode);
        ::close(fd);
        throw FileError(quoted(name) + (folder ? ": is a folder, not an audio file" : ": is not a regular file"));
    }
    SF_INFO info{};
    SNDFILE* file = openOnDuplicate(fd, SFM_READ, info);
    if (file == nullptr && status.st_size > 0) {
        // What libsndfile finds only by the file's name (SD2 keeps its header in "._NAME").
        const std::string why = libraryMessage(nullptr);
        info = SF_INFO{};
        file = sf_open(path.c_str(), SFM_READ, &info);
        if (file == nullptr) {
            std::string conversion;
            const std::string kind = foreignContainer(fd, conversion);
            ::close(fd);
            if (!kind.empty()) {
                throw FileError(quoted(name) + ": " + kind + ", which this program cannot read; convert it first, " +
                                "for instance with " + conversion);
            }
            throw FileError(quoted(name) + ": not an audio file this program can read (" + why + ")");
        }
    }
    ::close(fd);
    if (file == nullptr) throw FileError(quoted(name) + ": is empty (0 bytes), not an audio file");
    if (floatReadAsIntegers(file, info)) {
        sf_close(file);
        throw FileError(quoted(name) + ": a W64 file of floats in an extensible header, which libsndfile reads as "
                        "integers; convert it first, for instance with ffmpeg -i INPUT -c:a pcm_f32le OUTPUT.wav");
    }
    SoundFile sound(file, info, name);
    sound.path_ = path;
    sound.reportedFrames_ = info.frames;
    long long announced = 0;
    long long present = 0;
    if (dataChunkIsTruncated(file, announced, present)) {
        throw FileError(quoted(name) + ": the file is truncated: its header announces " + std::to_string(announced) +
                        " bytes of audio but only " + std::to_string(present) + " are there");
    }
    long long following = 0;
    if (audioFollowsDataChunk(file, status.st_size, announced, following)) {
        throw FileError(quoted(name) + ": its data chunk says it holds " + std::to_string(announced) +
                        " bytes of audio, but " + std::to_string(following) +
                        " bytes that are no chunk follow it (a recording that was not finished?); " +
                        "to clean them, repair the header first, for instance with ffmpeg -i INPUT -c copy OUTPUT.wav " +
                        "or sox --ignore-length INPUT OUTPUT.wav");
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        throw FileError(quoted(name) + ": the file reports no usable channels, rate or length");
    }
    sound.info_.frames = factFrames(file, info);
    return sound;
}

namespace {

// Refuses an MP3 whose frames hold more than the `read` frames libsndfile gives of it (`why`: how
// that comes about), which would otherwise be cleaned and the rest left out without a word.
// `allowance` is what the frames hold beyond the decoded audio in any file: the decoder's delay
// and the encoder's padding (under two frames of 1152), and a frame that counts the frames.
void refuseUnreadMp3Frames(const std::string& path, const std::string& name, const SF_INFO& info, sf_count_t read,
                           std::int64_t allowance, const char* why) {
    const std::int64_t held = mp3FrameSamples(path);
    if (held <= read + allowance) return;
    const double rate = info.samplerate > 0 ? info.samplerate : 1;
    char seconds[96];
    std::snprintf(seconds, sizeof seconds, "%.1f s of its %.1f s", static_cast<double>(read) / rate,
                  static_cast<double>(held) / rate);
    throw FileError(quoted(name) + ": libsndfile reads only " + seconds + " (" + why +
                    "); convert it first, for instance with ffmpeg -i INPUT OUTPUT.flac");
}

// Refuses an Ogg file of several streams one after another, of which libsndfile reads only the
// first: the rest would be left out without a word.
void refuseChainedOgg(const std::string& path, const std::string& name) {
    const int parts = oggChainedParts(path);
    if (parts < 2) return;
    throw FileError(quoted(name) + ": holds " + std::to_string(parts) +
                    " Ogg streams one after another (files joined end to end), and libsndfile reads only the "
                    "first; make it one stream first, for instance with ffmpeg -i INPUT OUTPUT.flac");
}

}  // namespace

SoundFile SoundFile::openRead(const std::string& path, const std::string& displayName) {
    SoundFile sound = opened(path, displayName);
    if ((sound.info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) refuseChainedOgg(path, sound.name_);
    const bool mp3 = (sound.info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III;
    const bool estimated = mp3 && !mp3FileCountsItsFrames(path);
    if (mp3 && !estimated) {
        // libsndfile reads as many frames as the first frame counts; MP3 files joined end to end
        // hold more.
        refuseUnreadMp3Frames(path, sound.name_, sound.info_, sound.info_.frames, 3 * 1152,
                              "MP3 files joined end to end, whose first frame counts only the first file's frames");
    }
    if (sound.info_.frames != kUnknownLength && !estimated) return sound;
    const DecodedLength length = decodedLength(path, sound.name_);
    if (length.oggBreaksOff) {
        const char* extension = (sound.info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? "opus" : "ogg";
        throw FileError(quoted(sound.name_) + ": the file is truncated: its Ogg stream breaks off without the page " +
                        "that ends it; to clean the part that is there, copy that part into a whole file first, " +
                        "for instance with ffmpeg -i INPUT -c copy OUTPUT." + extension);
    }
    if (estimated) {
        // Without a frame count libsndfile reads no further than it estimates from the first frame's
        // bitrate; in a variable-bitrate file that can be far short of its end. The frames' headers
        // tell how long the file is.
        refuseUnreadMp3Frames(path, sound.name_, sound.info_, length.frames, 2 * 1152,
                              "a variable-bitrate MP3 without the frame that counts its frames");
    }
    sound.info_.frames = length.frames;
    sound.lengthCounted_ = true;
    return sound;
}

SoundFile SoundFile::openAgain() const {
    SoundFile again = opened(path_, name_);
    if (lengthCounted_) {
        again.info_.frames = info_.frames;
        again.lengthCounted_ = true;
    }
    return again;
}

SoundFile SoundFile::openWrite(int fd, const std::string& displayName, SF_INFO info) {
    checkWritable(displayName, info);
    SNDFILE* file = openOnDuplicate(fd, SFM_WRITE, info);
    return writing(file, info, displayName);
}

SoundFile SoundFile::openWrite(SF_VIRTUAL_IO& io, void* user, const std::string& displayName, SF_INFO info) {
    checkWritable(displayName, info);
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, user);
    return writing(file, info, displayName);
}

SoundFile SoundFile::writing(SNDFILE* file, const SF_INFO& info, const std::string& displayName) {
    if (file == nullptr) {
        throw FileError(quoted(displayName) + ": cannot start writing: " + libraryMessage(nullptr));
    }
    SoundFile sound(file, info, displayName);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return sound;
}

void SoundFile::seek(sf_count_t frame) {
    if (frame == position_) return;
    bool fromStart = frame < position_;
    // A lossy decoder's seek may land near the frame, and even one back to the start may leave
    // the decoder in another state (libsndfile's MP3 reader then gives samples a few units in the
    // last place apart from those of the first reading): these files are decoded as well.
    if (!decodesToSeek_ && landsExactly(info_.format)) {
        if (sf_seek(file_, frame, SEEK_SET) == frame) {
            position_ = frame;
            return;
        }
        // libsndfile cannot seek in some files (GSM 6.10, G.721 and NMS ADPCM in WAV, for some):
        // from now on the file is decoded up to the frame asked for, from where it stands or,
        // to go back, from its start (as now: the failed seek may have left it anywhere).
        if (path_.empty()) fail("cannot seek to frame " + std::to_string(frame));
        decodesToSeek_ = true;
        fromStart = true;
    }
    if (frame < 0 || frame > info_.frames) fail("cannot seek to frame " + std::to_string(frame));
    if (fromStart) {
        SF_INFO info{};
        SNDFILE* again = sf_open(path_.c_str(), SFM_READ, &info);
        if (again == nullptr || info.channels != info_.channels || info.frames != reportedFrames_ ||
            info.format != info_.format) {
            if (again != nullptr) sf_close(again);
            throw FileError(quoted(name_) + ": cannot go back to frame " + std::to_string(frame) +
                            ": the file cannot be opened again");
        }
        sf_close(file_);
        file_ = again;
        position_ = 0;
    }
    constexpr sf_count_t kChunk = 4096;
    std::vector<float> skipped(static_cast<std::size_t>(std::min(frame - position_, kChunk)) *
                               static_cast<std::size_t>(info_.channels));
    while (position_ < frame) readFrames(skipped.data(), std::min(frame - position_, kChunk));
}

bool SoundFile::seeksExactly() const { return info_.seekable != 0 && landsExactly(info_.format) && !decodesToSeek_; }

bool SoundFile::landsExactly(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        // The lossy decoders may land near the frame asked for instead.
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
        // Said to seek, but only to the start.
        case SF_FORMAT_DWVW_12:
        case SF_FORMAT_DWVW_16:
        case SF_FORMAT_DWVW_24:
        case SF_FORMAT_DWVW_N:
            return false;
        default:
            return true;
    }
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
        if (sf_error(file_) != SF_ERR_NO_ERROR) {
            if (breaksOffBefore(info_.frames)) {
                throw FileError(quoted(name_) + ": the file is truncated: " + std::to_string(position_) + " of the " +
                                std::to_string(info_.frames) + " frames its header announces could be read");
            }
            fail("reading failed at frame " + std::to_string(position_));
        }
        throw FileError(quoted(name_) + ": the file ends early: " + std::to_string(got) + " of " +
                        std::to_string(count) + " frames could be read at frame " + std::to_string(position_));
    }
}

bool SoundFile::breaksOffBefore(sf_count_t frames) const {
    // libsndfile's FLAC reader reports a file cut short as a decoder that lost its sync; if even
    // the last frame can be sought and read, the failure lies within the file, not at a cut.
    if ((info_.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC || path_.empty() || frames <= 0) return false;
    SF_INFO info{};
    SNDFILE* again = sf_open(path_.c_str(), SFM_READ, &info);
    if (again == nullptr) return false;
    std::vector<float> last(static_cast<std::size_t>(std::max(info.channels, 1)));
    const bool reached = sf_seek(again, frames - 1, SEEK_SET) == frames - 1 && sf_readf_float(again, last.data(), 1) == 1;
    sf_close(again);
    return !reached;
}

namespace {

// Integer codecs other than plain PCM. libsndfile clips what it writes as plain PCM (clipping is on,
// and the program's own 16-bit path does the same), and the lossy and float formats hold values
// beyond full scale; its u-law and A-law encoders look the value up as it is, and one beyond full
// scale wraps around to the other sign. They, and the other codecs, get samples held to full scale.
bool wrapsBeyondFullScale(int format) { return !holdsValuesBeyondFullScale(format) && pcmFullScale(format) == 0.0; }

}  // namespace

void SoundFile::writeFrames(const float* interleaved, sf_count_t count) {
    if (count <= 0) return;
    if (wrapsBeyondFullScale(info_.format)) {
        const auto n = static_cast<std::size_t>(count) * static_cast<std::size_t>(info_.channels);
        if (std::any_of(interleaved, interleaved + n, [](float x) { return !(x >= -1.0f && x <= 1.0f); })) {
            clamped_.assign(interleaved, interleaved + n);
            for (float& x : clamped_) x = std::clamp(x, -1.0f, 1.0f);
            interleaved = clamped_.data();
        }
    }
    const sf_count_t put = shortSamples_ ? writeShortFrames(interleaved, count) : sf_writef_float(file_, interleaved, count);
    if (put > 0) position_ += put;
    if (put != count) fail("writing failed at frame " + std::to_string(position_) + " (is the disk full?)");
}

void SoundFile::close() {
    SNDFILE* file = std::exchange(file_, nullptr);
    if (file == nullptr) return;
    const int error = sf_error(file);
    const int closed = sf_close(file);
    if (error != SF_ERR_NO_ERROR || closed != 0) {
        throw FileError(quoted(name_) + ": finishing the file failed: " + sf_error_number(closed != 0 ? closed : error));
    }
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

std::string describeFormat(int format) {
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    std::string text = "unknown format";
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.extension != nullptr) {
        text = major.extension;
        // libsndfile names these containers by rarer extensions, and a NIST SPHERE file by the
        // .wav its corpora use, which would make it a WAV in every message.
        if (text == "oga") text = "ogg";
        if (text == "m1a") text = "mpeg";
        if (major.format == SF_FORMAT_NIST) text = "nist";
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
