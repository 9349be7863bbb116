#include "cli/flac_channels.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "cli/tag_blocks.h"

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

// The value of the FLAC file's mask comment ("0x063F"), if it has one.
std::optional<std::uint32_t> flacMask(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<VorbisComments> comments;
    if (::fstat(fd, &status) == 0) {
        const ReadAt read = readerOf(fd);
        comments = flacComments(read, listFlacBlocks(read, static_cast<std::uint64_t>(status.st_size)));
    }
    ::close(fd);
    if (!comments) return std::nullopt;
    for (const std::string& entry : comments->entries) {
        if (commentField(entry) != "WAVEFORMATEXTENSIBLE_CHANNEL_MASK") continue;
        const std::string value = commentValue(entry);
        char* end = nullptr;
        const unsigned long mask = std::strtoul(value.c_str(), &end, 0);
        if (!value.empty() && end != nullptr && *end == '\0' && mask <= 0xFFFFFFFFul) return static_cast<std::uint32_t>(mask);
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
