#include "cli/flac_channels.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace hushmark::cli {

namespace {

// The speaker positions of an extensible WAV's mask bits, lowest bit first (as libsndfile maps them).
constexpr std::array<int, 18> kMaskPositions = {
    SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
    SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
    SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER, SF_CHANNEL_MAP_SIDE_LEFT,
    SF_CHANNEL_MAP_SIDE_RIGHT, SF_CHANNEL_MAP_TOP_CENTER, SF_CHANNEL_MAP_TOP_FRONT_LEFT,
    SF_CHANNEL_MAP_TOP_FRONT_CENTER, SF_CHANNEL_MAP_TOP_FRONT_RIGHT, SF_CHANNEL_MAP_TOP_REAR_LEFT,
    SF_CHANNEL_MAP_TOP_REAR_CENTER, SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};

// FLAC's default layouts as masks, by channel count: mono, stereo, 3.0, quad, 5.0, 5.1, 6.1, 7.1;
// the second of 5 and 6 channels has the surround pair at the sides. Mono is FLAC's centre.
std::vector<std::uint32_t> defaultMasks(int channels) {
    switch (channels) {
    case 1: return {0x4};
    case 2: return {0x3};
    case 3: return {0x7};
    case 4: return {0x33};
    case 5: return {0x37, 0x607};
    case 6: return {0x3F, 0x60F};
    case 7: return {0x70F};
    case 8: return {0x63F};
    default: return {};
    }
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t k = 4; k-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
    return value;
}

// The value of the mask comment in a Vorbis comment block, if it has one.
std::optional<std::uint32_t> maskComment(const std::string& block) {
    static const std::string kField = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=";
    if (block.size() < 8) return std::nullopt;
    std::size_t at = 4 + static_cast<std::size_t>(littleEndian32(block, 0));  // past the vendor string
    if (at + 4 > block.size()) return std::nullopt;
    const std::uint32_t count = littleEndian32(block, at);
    at += 4;
    for (std::uint32_t k = 0; k < count && at + 4 <= block.size(); ++k) {
        const std::size_t length = littleEndian32(block, at);
        at += 4;
        if (length > block.size() - at) break;
        const std::string comment = block.substr(at, length);
        at += length;
        if (comment.size() <= kField.size()) continue;
        const bool named = std::equal(kField.begin(), kField.end(), comment.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        });
        if (!named) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(comment.c_str() + kField.size(), &end, 0);  // "0x063F"
        if (end != nullptr && *end == '\0' && value <= 0xFFFFFFFFul) return static_cast<std::uint32_t>(value);
    }
    return std::nullopt;
}

// The mask comment of the FLAC file at `path`: its metadata blocks come after "fLaC" (and an ID3v2
// tag some taggers put before it), each with a 4-byte header: last-block flag, type, 24-bit size.
std::optional<std::uint32_t> flacMask(const std::string& path) {
    constexpr int kVorbisComment = 4;
    std::ifstream in(path, std::ios::binary);
    std::string head(10, '\0');
    if (!in.read(head.data(), 10)) return std::nullopt;
    std::streamoff start = 0;
    if (head.compare(0, 3, "ID3") == 0) {
        start = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
    }
    std::string magic(4, '\0');
    if (!in.seekg(start) || !in.read(magic.data(), 4) || magic != "fLaC") return std::nullopt;
    for (bool last = false; !last;) {
        unsigned char header[4];
        if (!in.read(reinterpret_cast<char*>(header), 4)) return std::nullopt;
        last = (header[0] & 0x80) != 0;
        const std::size_t size = static_cast<std::size_t>(header[1]) << 16 | header[2] << 8 | header[3];
        if ((header[0] & 0x7F) != kVorbisComment) {
            if (!in.seekg(static_cast<std::streamoff>(size), std::ios::cur)) return std::nullopt;
            continue;
        }
        std::string block(size, '\0');
        if (!in.read(block.data(), static_cast<std::streamsize>(size))) return std::nullopt;
        return maskComment(block);
    }
    return std::nullopt;
}

}  // namespace

std::vector<int> positionsOfMask(std::uint32_t mask, int channels) {
    std::vector<int> map;
    for (std::size_t bit = 0; bit < 32; ++bit) {
        if ((mask >> bit & 1u) == 0) continue;
        if (bit >= kMaskPositions.size()) return {};
        map.push_back(kMaskPositions[bit]);
    }
    if (map.size() != static_cast<std::size_t>(channels)) return {};
    return map;
}

std::vector<int> flacChannelMap(const std::string& path, int channels) {
    if (const std::optional<std::uint32_t> mask = flacMask(path)) {
        if (*mask == 0) return {};
        if (std::vector<int> map = positionsOfMask(*mask, channels); !map.empty()) return map;
    }
    const std::vector<std::uint32_t> masks = defaultMasks(channels);
    return masks.empty() ? std::vector<int>{} : positionsOfMask(masks.front(), channels);
}

bool isFlacDefaultLayout(const std::vector<int>& map) {
    const int channels = static_cast<int>(map.size());
    // A file of one channel is FLAC's centre, which libsndfile may also call mono.
    if (channels == 1 && map.front() == SF_CHANNEL_MAP_MONO) return true;
    const std::vector<std::uint32_t> masks = defaultMasks(channels);
    return std::any_of(masks.begin(), masks.end(),
                       [&](std::uint32_t mask) { return positionsOfMask(mask, channels) == map; });
}

}  // namespace hushmark::cli
