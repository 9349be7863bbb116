// SoundFile: one audio file opened through libsndfile, owned for its lifetime (RAII).
//
// Everything here counts in frames (one sample of every channel), never in items, so that a 3- or
// 6-channel file is read and written exactly as a stereo one. Every libsndfile call is checked:
// a failed or short read, seek or write throws FileError with a message that names the file.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/printable_name.h"

namespace hushmark::cli {

// A failure the user should read: the text names the file and says what went wrong.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file or folder name as messages give it: 'name', its control characters shown as escapes
// (printable_name.h).
inline std::string quoted(const std::string& name) {
    std::string text(1, '\'');
    text += printableName(name);
    text += '\'';
    return text;
}

// What a caught exception tells the user: its text, or for an allocation that failed (whose text
// names only the exception type) that memory ran out, with the file's name when one is given.
inline std::string errorText(const std::exception& error, const std::string& file = {}) {
    if (dynamic_cast<const std::bad_alloc*>(&error) == nullptr) return error.what();
    return file.empty() ? "not enough memory" : quoted(file) + ": not enough memory";
}

// Between the files' interleaved frames and the plug-in's one array per channel:
// channels[ch][i] = frames[i * channelCount + ch] for i < count.
void deinterleave(const float* frames, std::size_t count, std::size_t channelCount, float* const* channels);
// frames[i * channelCount + ch] = channels[ch][i] for i < count.
void interleave(const float* const* channels, std::size_t count, std::size_t channelCount, float* frames);

// The text fields libsndfile carries (title, artist, comment, ...), as found in a file.
struct TextMetadata {
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_* and its text
};

class SoundFile {
public:
    // Opens an existing file for reading. The checks an editor makes before it offers a file to an
    // effect happen here: a missing file, a folder, no permission, a format libsndfile does not
    // read, and a WAV or AIFF whose audio data is shorter than its header announces (libsndfile
    // would quietly read the shorter part), or a WAV whose audio goes on after its data chunk (a
    // recording whose header was never finished) are all refused. An IMA or MS ADPCM or GSM 6.10
    // WAV reports the frames its fact chunk counts, without the padding of its last block.
    // Formats that libsndfile reads only by name (SD2, whose second half is a separate resource
    // file) are opened by name when the descriptor is not enough.
    // A file whose header does not give its length (a FLAC written to a pipe, whose STREAMINFO
    // counts 0 samples), or an MP3 without a header that counts its frames (libsndfile estimates
    // its length from its size), is decoded once here to count its frames. An Ogg file cut off
    // before the end of its stream is refused as truncated, as a cut WAV is. An Ogg file of several
    // streams one after another and MP3 files joined end to end, of which libsndfile reads only
    // the first, are refused too.
    // `displayName` is the name messages give (the path itself by default).
    static SoundFile openRead(const std::string& path, const std::string& displayName = {});
    // The same file opened again, for a reader of its own, with the length found by openRead (a
    // length that took decoding is not counted again).
    SoundFile openAgain() const;

    // Starts a new file on an open descriptor (a temporary file); the descriptor stays the
    // caller's. `info` gives format, rate and channels. Integer formats clip instead of wrapping.
    static SoundFile openWrite(int fd, const std::string& displayName, SF_INFO info);
    // The same through libsndfile's virtual I/O; `io` and `user` stay the caller's and must
    // outlive the file.
    static SoundFile openWrite(SF_VIRTUAL_IO& io, void* user, const std::string& displayName, SF_INFO info);

    SoundFile(SoundFile&& other) noexcept;
    SoundFile& operator=(SoundFile&& other) noexcept;
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    ~SoundFile();

    const SF_INFO& info() const { return info_; }
    sf_count_t frames() const { return info_.frames; }
    int channels() const { return info_.channels; }
    const std::string& name() const { return name_; }
    // The path the file was opened by (empty for a file being written).
    const std::string& path() const { return path_; }
    // For libsndfile's commands (metadata, encoder settings); the file stays this object's.
    SNDFILE* handle() const { return file_; }

    // Moves the read position to `frame` (from the start); does nothing if it is already there.
    // Where libsndfile cannot seek in the file, it is decoded up to the frame (opened again to go
    // back), which gives the same samples but takes as long as reading up to there.
    void seek(sf_count_t frame);
    // Whether a seek lands exactly on the frame asked for at the cost of a seek: false for the
    // lossy formats, which may land near it, and for the files seek() has to decode.
    bool seeksExactly() const;
    // Reads exactly `count` frames into `interleaved` (count * channels floats); a FLAC file that
    // breaks off before its end is reported as truncated.
    void readFrames(float* interleaved, sf_count_t count);
    // Writes exactly `count` frames from `interleaved` (count * channels floats).
    void writeFrames(const float* interleaved, sf_count_t count);
    // Finishes the file (headers, FLAC's last block); throws if libsndfile reports a failure.
    void close();

    // Copies what the format can hold; fields the format has no place for are left out.
    void setTextMetadata(const TextMetadata& metadata);
    // The channel layout (speaker positions), when the file records one; else empty.
    std::vector<int> channelMap() const;

private:
    // libsndfile's frame count of a file whose length it does not know.
    static constexpr sf_count_t kUnknownLength = SF_COUNT_MAX;

    SoundFile(SNDFILE* file, SF_INFO info, std::string name);
    // openRead's checks, with the frame count as libsndfile reports it.
    static SoundFile opened(const std::string& path, const std::string& displayName);
    // The new file openWrite started (null: it could not), clipping on.
    static SoundFile writing(SNDFILE* file, const SF_INFO& info, const std::string& displayName);
    // Whether libsndfile's seek in this format lands on the frame asked for, with the samples a
    // reading from the start gives there.
    static bool landsExactly(int format);
    [[noreturn]] void fail(const std::string& what) const;
    // Whether the file, whose reading failed, ends before the `frames` its header announces (a
    // FLAC cut short).
    bool breaksOffBefore(sf_count_t frames) const;
    sf_count_t readShortFrames(float* interleaved, sf_count_t count);
    sf_count_t writeShortFrames(const float* interleaved, sf_count_t count);

    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    std::string name_;
    std::string path_;
    sf_count_t position_ = 0;  // frame the next read or write starts at
    bool lengthCounted_ = false;  // info_.frames was counted by decoding (libsndfile reports none, or an estimate)
    sf_count_t reportedFrames_ = 0;  // libsndfile's own count, which a reopened reader must give again
    bool decodesToSeek_ = false;  // libsndfile failed to seek in it: seek() decodes instead
    // Plain 16-bit samples in a container whose samples libsndfile stores as they are: read and
    // written here as 16-bit integers, converted by this class (see sound_file.cpp).
    bool shortSamples_ = false;
    std::vector<float> clamped_;  // samples held to full scale for a codec that would wrap them
    std::vector<short> shorts_;  // conversion buffer, at most kShortChunk frames
};

// The message for a sample of `file` that reads as no finite float at `frame` in `channel` (from
// 0): what it is in the file (a NaN, an infinity, or a double beyond the range of floats), where.
std::string invalidInputSample(const SoundFile& file, sf_count_t frame, int channel);
// The same for a sample the plug-in produced for `file` (a result being written).
std::string invalidOutputSample(const SoundFile& file, sf_count_t frame, int channel, float value);

// Whether every one of the `n` samples is a finite number (no infinity, no NaN).
bool allFinite(const float* samples, std::size_t n);

// True for sample formats that hold values beyond full scale (float, double) or decode to float
// (lossy codecs); false for integer formats, where such values are clipped when written.
bool holdsValuesBeyondFullScale(int format);
// Whether the MP3 file open as `fd` begins with a header that counts its frames (Xing, Info or
// VBRI): without one a decoder cannot know the encoder's delay and padding, and gives them as audio.
bool mp3CountsItsFrames(int fd);

// Steps from zero to full scale of a plain PCM sample format (2^(bits - 1)), or 0 for any other.
// libsndfile in clipping mode scales floats by this figure and clips what rounds beyond the range.
double pcmFullScale(int format);

// Short human-readable description of a file's format, e.g. "WAV 16-bit" or "FLAC 24-bit".
std::string describeFormat(int format);

}  // namespace hushmark::cli
