/*
 * Moves a sound file's descriptive data between libsndfile handles and plain vectors, and works
 * out what an output format would lose. One reader and one writer do all the exchange, for real
 * files as well as for a short trial file in memory. The trial runs the writer, adds a little
 * silence, closes and reads again; both the list of lost items and the list of surviving strings
 * come from comparing that answer with what was put in. Between reading and writing, a caller can
 * pass the data through a step that updates the broadcast record for a cleaned result.
 */
#include "cli/file_metadata.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "cli/flac_channels.h"
#include "cli/extra_chunks.h"
#include "cli/memory_file.h"

namespace hushmark::cli {

namespace {

// The name is set between "the " and " text" in the messages of itemsNotKept(), so it has to read
// well there.
struct StringField {
    int field;
    const char* name;
};

// Only fields listed here are read, and in this order, which is also the order in which lost
// strings are named. The array's length must match its entries: a missing one would leave a null
// name.
constexpr std::array<StringField, 10> kStrings = {{
    {SF_STR_TITLE, "title"},
    {SF_STR_COPYRIGHT, "copyright"},
    {SF_STR_SOFTWARE, "software"},
    {SF_STR_ARTIST, "artist"},
    {SF_STR_COMMENT, "comment"},
    {SF_STR_DATE, "date"},
    {SF_STR_ALBUM, "album"},
    {SF_STR_LICENSE, "license"},
    {SF_STR_TRACKNUMBER, "track number"},
    {SF_STR_GENRE, "genre"},
}};

// libsndfile's records with room for the longest texts it reads into them.
typedef SF_BROADCAST_INFO_VAR(32768) BroadcastRecord;
typedef SF_CART_INFO_VAR(32768) CartRecord;

// Takes each item only when libsndfile answers that it is there, so an empty member means "the
// file has none". Callers rely on this to tell a lost item from one that never existed.
FileMetadata read(SNDFILE* file, int channels) {
    FileMetadata metadata;
    for (const StringField& s : kStrings) {
        if (const char* text = sf_get_string(file, s.field); text != nullptr && *text != '\0') {
            metadata.strings.emplace_back(s.field, text);
        }
    }
    BroadcastRecord broadcast{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &broadcast, sizeof broadcast) == SF_TRUE) {
        // Keeps the fixed fields and the used part of the history instead of the full 32 KB. The
        // size is capped by the field's room and never falls below SF_BROADCAST_INFO, so the bytes
        // can be handed back as that type: a 100-byte history still gives a full 256-byte history
        // field.
        const std::size_t size = offsetof(BroadcastRecord, coding_history) +
                                 std::min<std::size_t>(broadcast.coding_history_size, sizeof broadcast.coding_history);
        const auto* bytes = reinterpret_cast<const char*>(&broadcast);
        metadata.broadcast.assign(bytes, bytes + std::max(size, sizeof(SF_BROADCAST_INFO)));
    }
    CartRecord cart{};
    if (sf_command(file, SFC_GET_CART_INFO, &cart, sizeof cart) == SF_TRUE) {
        const std::size_t size =
            offsetof(CartRecord, tag_text) + std::min<std::size_t>(cart.tag_text_size, sizeof cart.tag_text);
        const auto* bytes = reinterpret_cast<const char*>(&cart);
        metadata.cart.assign(bytes, bytes + std::max(size, sizeof(SF_CART_INFO)));
    }
    std::uint32_t cueCount = 0;
    if (sf_command(file, SFC_GET_CUE_COUNT, &cueCount, sizeof cueCount) == SF_TRUE && cueCount > 0) {
        static_assert(sizeof(SF_CUE_POINT) % sizeof(std::uint32_t) == 0);
        // The layout is one count word, then the points. A point is 280 bytes, or 70 words, so 3
        // cues need 1 + 3 * 70 = 211 words. The assertion above guarantees that a point is a whole
        // number of words.
        std::vector<std::uint32_t> cues(1 + cueCount * (sizeof(SF_CUE_POINT) / sizeof(std::uint32_t)), 0);
        const auto bytes = static_cast<int>(cues.size() * sizeof(std::uint32_t));
        if (sf_command(file, SFC_GET_CUE, cues.data(), bytes) == SF_TRUE && cues[0] > 0) metadata.cues = std::move(cues);
    }
    SF_INSTRUMENT instrument{};
    if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE) {
        metadata.instrument = instrument;
    }
    std::vector<int> map(static_cast<std::size_t>(channels), 0);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        metadata.channelMap = std::move(map);
    }
    SF_LOOP_INFO loop{};
    // Only the presence of the loop data is remembered, for itemsNotKept() to report; write() has
    // no use for the values.
    metadata.loopInfo = sf_command(file, SFC_GET_LOOP_INFO, &loop, sizeof loop) == SF_TRUE;
    return metadata;
}

// sf_command() takes a pointer to non-const data, so each item is copied first and the caller's
// metadata stays unchanged for the next file.
void write(SNDFILE* file, int channels, const FileMetadata& metadata) {
    // A container without room for an item answers an error; the audio is unaffected, and
    // itemsNotKept() tells the user.
    for (const auto& [field, text] : metadata.strings) sf_set_string(file, field, text.c_str());
    if (!metadata.broadcast.empty()) {
        std::vector<char> copy = metadata.broadcast;
        sf_command(file, SFC_SET_BROADCAST_INFO, copy.data(), static_cast<int>(copy.size()));
    }
    if (!metadata.cart.empty()) {
        std::vector<char> copy = metadata.cart;
        sf_command(file, SFC_SET_CART_INFO, copy.data(), static_cast<int>(copy.size()));
    }
    if (!metadata.cues.empty()) {
        std::vector<std::uint32_t> copy = metadata.cues;
        sf_command(file, SFC_SET_CUE, copy.data(), static_cast<int>(copy.size() * sizeof(std::uint32_t)));
    }
    if (metadata.instrument) {
        SF_INSTRUMENT copy = *metadata.instrument;
        sf_command(file, SFC_SET_INSTRUMENT, &copy, sizeof copy);
    }
    // The map needs one entry per channel of the output. One of another length, or an empty one,
    // is not offered to libsndfile.
    if (metadata.channelMap.size() == static_cast<std::size_t>(channels)) {
        std::vector<int> copy = metadata.channelMap;
        sf_command(file, SFC_SET_CHANNEL_MAP_INFO, copy.data(), static_cast<int>(copy.size() * sizeof(int)));
    }
}

// Whether a file of `info`'s format keeps the channel layout `map`, given the map `back` read from a
// trial file of that format. A file that records no layout is read in its container's order:
// FLAC's for its channel count, and in any container one channel as mono and two as left and
// right. libsndfile calls one channel mono or centre, the same layout.
bool keepsLayout(const SF_INFO& info, const std::vector<int>& map, const std::vector<int>& back) {
    const auto single = [](const std::vector<int>& m) {
        return m.size() == 1 && (m[0] == SF_CHANNEL_MAP_MONO || m[0] == SF_CHANNEL_MAP_CENTER);
    };
    // A recorded layout decides alone; the default orders below count only when the trial file
    // gave no map.
    if (!back.empty()) return back == map || (single(back) && single(map));
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return isFlacDefaultLayout(map);
    return single(map) || map == std::vector<int>{SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT};
}

#ifndef HUSHMARK_VERSION
#define HUSHMARK_VERSION "unknown"
#endif

// A coding-history line for the cleaning: "A=PCM,F=48000,W=24,M=stereo,T=Hushmark-1.0.0 noise
// reduction", the coding, word length and mode only where they have a name there.
std::string historyLine(const SF_INFO& info) {
    // A format outside this table gets neither coding nor word length: 44100 Hz mono float gives
    // "F=44100,M=mono,T=Hushmark-...". More than two channels leave out the mode as well.
    static const std::array<std::pair<int, int>, 5> kBits = {
        {{SF_FORMAT_PCM_S8, 8}, {SF_FORMAT_PCM_U8, 8}, {SF_FORMAT_PCM_16, 16}, {SF_FORMAT_PCM_24, 24}, {SF_FORMAT_PCM_32, 32}}};
    std::string line;
    for (const auto& [subtype, bits] : kBits) {
        if ((info.format & SF_FORMAT_SUBMASK) == subtype) line = "A=PCM,";
    }
    line += "F=" + std::to_string(info.samplerate) + ",";
    for (const auto& [subtype, bits] : kBits) {
        if ((info.format & SF_FORMAT_SUBMASK) == subtype) line += "W=" + std::to_string(bits) + ",";
    }
    if (info.channels <= 2) line += info.channels == 1 ? "M=mono," : "M=stereo,";
    return line + "T=Hushmark-" HUSHMARK_VERSION " noise reduction\r\n";
}

// A short trial file of `info`'s format, with the metadata, read back.
FileMetadata readBack(const SF_INFO& info, const FileMetadata& metadata) {
    // Nothing touches the disk. If the format cannot be opened for writing, nothing is read back
    // and the items count as not kept.
    MemoryFile memory;
    SF_INFO trial = info;
    trial.frames = 0;
    FileMetadata back;
    if (SNDFILE* file = memory.open(SFM_WRITE, trial)) {
        write(file, info.channels, metadata);
        std::vector<float> silence(static_cast<std::size_t>(1024 * info.channels), 0.0f);
        sf_writef_float(file, silence.data(), 1024);
        // The file must be closed before it is opened again, since closing is what completes its
        // header and any chunks after the audio.
        sf_close(file);
        SF_INFO readInfo{};
        if (SNDFILE* again = memory.open(SFM_READ, readInfo)) {
            back = read(again, info.channels);
            sf_close(again);
        }
    }
    // libsndfile writes a WAV INFO tag of any length but reads none longer than about 2 KB: a
    // text the trial file's INFO list holds is kept.
    const std::vector<char>& bytes = memory.bytes();
    const ReadAt trialBytes = [&bytes](std::uint64_t at, void* to, std::size_t size) {
        // The offset is tested first so that the subtraction cannot wrap, and no sum of offset and
        // size is formed that could overflow. With 100 bytes, a read of 8 at 96 fails because only
        // 4 are left.
        if (at > bytes.size() || size > bytes.size() - at) return false;
        if (size > 0) std::memcpy(to, bytes.data() + at, size);
        return true;
    };
    const std::vector<std::string> written = infoTexts(trialBytes, listChunks(trialBytes, bytes.size()));
    for (const auto& [field, text] : metadata.strings) {
        // The field is captured by an initializer because C++17 does not let a lambda capture a
        // structured binding by name.
        const bool readAgain = std::any_of(back.strings.begin(), back.strings.end(), [field = field](const auto& b) { return b.first == field; });
        if (!readAgain && std::find(written.begin(), written.end(), text) != written.end()) back.strings.emplace_back(field, text);
    }
    return back;
}

}  // namespace

std::vector<std::string> stringsKept(const SF_INFO& info, const FileMetadata& metadata) {
    std::vector<std::string> texts;
    // Without strings there is nothing to look for, which saves the trial file.
    if (metadata.strings.empty()) return texts;
    for (const auto& [field, text] : readBack(info, metadata).strings) texts.push_back(text);
    return texts;
}

// Works on its own copy of the metadata. An input without a broadcast record gets none here, so
// the history line is added only to an existing history.
FileMetadata cleanedMetadata(FileMetadata metadata, const SF_INFO& info) {
    if (metadata.broadcast.empty()) return metadata;
    // The stored bytes are usually shorter than the record. Zeroing it first leaves the rest of
    // the history as NULs, which ends the text for the scan below.
    BroadcastRecord record{};
    std::memcpy(&record, metadata.broadcast.data(), std::min(metadata.broadcast.size(), sizeof record));
    // 0x7FFF is the value the EBU gives for a loudness not known.
    if (record.version >= 2) {
        // Records below version 2 do not define these fields, so they are left as they are.
        for (std::int16_t* field : {&record.loudness_value, &record.loudness_range, &record.max_true_peak_level,
                                    &record.max_momentary_loudness, &record.max_shortterm_loudness}) {
            *field = 0x7FFF;
        }
    }
    // The length is bounded because a history that fills its field has no closing NUL.
    std::string history(record.coding_history, strnlen(record.coding_history, sizeof record.coding_history));
    // Each history entry is a line of its own, so an unfinished last line is closed before the new
    // one follows.
    if (!history.empty() && history.back() != '\n') history += "\r\n";
    history += historyLine(info);
    // Strictly less leaves room for the NUL copied with the text: 32767 characters fit, 32768 do
    // not. When the new line does not fit, the old history and its size stay as they were.
    if (history.size() < sizeof record.coding_history) {
        std::memcpy(record.coding_history, history.c_str(), history.size() + 1);
        record.coding_history_size = static_cast<std::uint32_t>(history.size());
    }
    const std::size_t size = offsetof(BroadcastRecord, coding_history) + record.coding_history_size;
    const auto* bytes = reinterpret_cast<const char*>(&record);
    metadata.broadcast.assign(bytes, bytes + std::max(size, sizeof(SF_BROADCAST_INFO)));
    return metadata;
}

bool FileMetadata::empty() const {
    return strings.empty() && broadcast.empty() && cart.empty() && cues.empty() && !instrument &&
           channelMap.empty() && !loopInfo;
}

FileMetadata readMetadata(const SoundFile& file) {
    FileMetadata metadata = read(file.handle(), file.channels());
    // write() then receives the layout found for a FLAC input just like one libsndfile reported.
    if (metadata.channelMap.empty()) metadata.channelMap = channelLayout(file);
    return metadata;
}

std::vector<int> channelLayout(const SoundFile& file) {
    std::vector<int> map = file.channelMap();
    // The FLAC lookup runs only when libsndfile has no map. Other formats without one return an
    // empty layout, which itemsNotKept() does not report as lost.
    if (map.empty() && (file.info().format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) {
        map = flacChannelMap(file.path(), file.channels());
    }
    return map;
}

void writeMetadata(SoundFile& file, const FileMetadata& metadata) { write(file.handle(), file.channels(), metadata); }

std::vector<std::string> itemsNotKept(const SF_INFO& info, const FileMetadata& metadata) {
    std::vector<std::string> missing;
    if (metadata.loopInfo) missing.push_back("the ACID loop information (libsndfile cannot write it)");
    // Also true when there is no metadata at all. In both cases a trial file could tell nothing
    // more.
    const bool onlyLoop = metadata.strings.empty() && metadata.broadcast.empty() && metadata.cart.empty() &&
                          metadata.cues.empty() && !metadata.instrument && metadata.channelMap.empty();
    if (onlyLoop) return missing;

    const FileMetadata back = readBack(info, metadata);
    for (const auto& [field, text] : metadata.strings) {
        bool kept = false;
        // The field is compared and not the text, because libsndfile may alter a text as it stores
        // it, as when it adds its own name to the software string.
        for (const auto& [backField, backText] : back.strings) kept = kept || backField == field;
        if (!kept) {
            for (const StringField& s : kStrings) {
                if (s.field == field) missing.push_back(std::string("the ") + s.name + " text");
            }
        }
    }
    if (!metadata.broadcast.empty() && back.broadcast.empty()) missing.push_back("the broadcast (BWF bext) chunk");
    if (!metadata.cart.empty() && back.cart.empty()) missing.push_back("the cart chunk");
    // A container may take some of the points, so the counts are compared: 5 written and 3 read
    // back names the cue points. The empty test comes first because the count is the vector's
    // first word.
    if (!metadata.cues.empty() && (back.cues.empty() || back.cues[0] != metadata.cues[0])) {
        missing.push_back("the cue points");
    }
    if (metadata.instrument && !back.instrument) missing.push_back("the instrument and loop data");
    if (!metadata.channelMap.empty() && !keepsLayout(info, metadata.channelMap, back.channelMap)) {
        missing.push_back("the channel map");
    }
    return missing;
}

// No items give an empty text, one item stands alone, and two are joined by "and" without a comma.
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += (i + 1 == items.size()) ? " and " : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace hushmark::cli
