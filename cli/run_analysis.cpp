/*
 * Turns the raw bytes of a run's record into a ChannelAnalysis, and that into the summary's
 * figures. parseAnalysis copies the header out, has checkAnalysisHeader hold it against the job,
 * then checks where the parts lie, copies them and checks their contents; the first problem found
 * is passed back as text. The order matters: counts must be bounded before they size a vector, and
 * offsets before they are read from. figuresOf relies on these checks and does not repeat them, so
 * it should be given a parsed analysis.
 */
#include "cli/run_analysis.h"

#include <cmath>
#include <cstring>
#include <limits>


namespace hushmark::cli {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(ZelAnalysisHeader);
// Room the plug-in may leave between the parts of the record, for their alignment.
constexpr std::uint64_t kPadding = 256;

// Whether `count` items of `itemSize` bytes from byte `offset` lie inside a record of `size`
// bytes, after the header, at a multiple of `alignment`.
bool regionFits(std::uint64_t offset, std::uint64_t count, std::uint64_t itemSize, std::uint64_t alignment,
                std::uint64_t size) {
    // An absent part may have any offset, as nothing is read from it.
    if (count == 0) return true;
    if (offset < kHeaderSize || offset > size || offset % alignment != 0) return false;
    // Dividing the room left avoids a product that could wrap around: with size 1000, offset 200
    // and items of 4 bytes, up to 200 items fit.
    return count <= (size - offset) / itemSize;
}

// The largest record a header's counts allow: each part at most once, with some padding. The
// counts themselves are held to what a job of `length` samples can have.
std::optional<std::uint64_t> largestRecord(const ZelAnalysisHeader& h, std::int64_t length) {
    const auto samples = static_cast<std::uint64_t>(length);
    const auto frames = static_cast<std::uint64_t>(h.frameCount);
    // Every frame owns at least one position; the frames cover the job plus 960 shared samples
    // per join, and no segment is shorter than one sample.
    if (h.frameCount < 0 || frames > samples + 1) return std::nullopt;
    // The frame count is bounded first, so it can be used to bound the segments: 48000 samples in
    // 3 frames allow 48000 + 2883 = 50883.
    if (h.segmentTotal > samples + 961 * frames) return std::nullopt;
    if (h.profileBins < 0 || h.profileBins > (1 << 24)) return std::nullopt;
    // A segment takes one flag byte and one float margin. The margins may be missing from a
    // record, so this is an upper bound and not the exact size.
    return kHeaderSize + frames * sizeof(ZelFrameEntry) + h.segmentTotal * (1 + sizeof(float)) +
           static_cast<std::uint64_t>(h.profileBins) * sizeof(float) + kPadding;
}

}  // namespace

std::string checkAnalysisHeader(const ZelAnalysisHeader& h, int channel, int channels, std::int64_t length) {
    if (h.version != ZEL_ANALYSIS_VERSION) return "unknown record version " + std::to_string(h.version);
    if (h.runState != ZEL_RUN_COMPLETED) return "it describes no completed run (state " + std::to_string(h.runState) + ")";
    // Channels count from 0 in the record and from 1 in the message.
    if (h.channel != channel || h.channelCount != channels) {
        return "it describes channel " + std::to_string(h.channel + 1) + " of " + std::to_string(h.channelCount);
    }
    if (h.length != length || h.firstSample < 0) return "it describes " + std::to_string(h.length) + " samples";
    // The test is written as a negation so that a NaN rate fails it as well.
    if (!(std::isfinite(h.sampleRate) && h.sampleRate > 0.0) || !std::isfinite(h.threshold)) {
        return "its sample rate or threshold is not a number";
    }
    // An overlap below the segment length keeps the step from one segment to the next at 1 sample
    // or more.
    if (h.frameLength < 1 || h.segmentLength < 1 || h.segmentOverlap < 0 || h.segmentOverlap >= h.segmentLength) {
        return "its frame and segment lengths do not fit together";
    }
    // A profile is optional, but one that is there has half the transform's length: 512 bins for
    // an fftSize of 1024.
    if (h.profileBins != 0 && (h.fftSize < 2 || h.profileBins != h.fftSize / 2)) return "its profile has the wrong length";
    if (length > 0 && h.frameCount < 1) return "it has no frames";
    if (h.requiredSize < kHeaderSize) return "its size is smaller than its header";
    const std::optional<std::uint64_t> largest = largestRecord(h, length);
    if (!largest || h.requiredSize > *largest) return "its counts are larger than the job";
    return {};
}

namespace {

// Walks the frames in order and checks that the stretches they own join without gap or overlap:
// from firstSample 0, frames owning 1000 and 500 positions must make up a job of 1500.
std::string checkFrames(const ZelAnalysisHeader& h, const std::vector<ZelFrameEntry>& frames) {
    std::int64_t owned = h.firstSample;  // the next position a frame must own
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const ZelFrameEntry& f = frames[j];
        const std::string where = "frame " + std::to_string(j + 1) + " ";
        if (f.length < 1 || f.segmentCount < 0 || f.ownedLength < 0) return where + "has a negative length";
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (f.firstSegment > h.segmentTotal || static_cast<std::uint64_t>(f.segmentCount) > h.segmentTotal - f.firstSegment) {
            return where + "has segments beyond the flag table";
        }
        if (f.ownedStart != owned) return where + "does not start where the one before it ends";
        // A frame at 900 of length 200 that owns 150 positions from 950 just fits: 950 - 900 = 50
        // and 200 - 150 = 50.
        if (f.ownedStart < f.firstSample || f.ownedStart - f.firstSample > f.length - f.ownedLength) {
            return where + "owns positions outside itself";
        }
        if (f.noiseSamples < 0 || f.noiseSamples > f.ownedLength) return where + "has more noise than samples";
        for (const double e : {f.noiseInputEnergy, f.noiseOutputEnergy, f.otherInputEnergy, f.otherOutputEnergy}) {
            if (!(std::isfinite(e) && e >= 0.0)) return where + "has an energy that is not a finite sum of squares";
        }
        owned += f.ownedLength;
    }
    if (owned != h.firstSample + h.length) return "the frames own " + std::to_string(owned - h.firstSample) + " positions";
    return {};
}

}  // namespace

std::optional<ChannelAnalysis> parseAnalysis(const void* record, std::size_t size, int channel, int channels,
                                             std::int64_t length, std::string& problem) {
    problem.clear();
    if (record == nullptr || size < kHeaderSize) {
        problem = "the record is shorter than its header";
        return std::nullopt;
    }
    ChannelAnalysis a;
    // Copied rather than cast, so the record's address needs no particular alignment.
    std::memcpy(&a.header, record, kHeaderSize);
    const ZelAnalysisHeader& h = a.header;
    problem = checkAnalysisHeader(h, channel, channels, length);
    if (problem.empty() && h.requiredSize != size) problem = "its size differs from the one it asked for";
    // marginsOffset 0 stands for a record without margins. The margins are checked for their place
    // but not copied into the analysis.
    if (problem.empty() &&
        (!regionFits(h.framesOffset, static_cast<std::uint64_t>(h.frameCount), sizeof(ZelFrameEntry), 8, size) ||
         !regionFits(h.flagsOffset, h.segmentTotal, 1, 1, size) ||
         (h.marginsOffset != 0 && !regionFits(h.marginsOffset, h.segmentTotal, sizeof(float), 4, size)) ||
         !regionFits(h.profileOffset, static_cast<std::uint64_t>(h.profileBins), sizeof(float), 4, size))) {
        problem = "a part of it lies outside the record";
    }
    if (!problem.empty()) return std::nullopt;

    const auto* bytes = static_cast<const unsigned char*>(record);
    a.frames.resize(static_cast<std::size_t>(h.frameCount));
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!a.frames.empty()) std::memcpy(a.frames.data(), bytes + h.framesOffset, a.frames.size() * sizeof(ZelFrameEntry));
    a.noiseFlags.assign(bytes + h.flagsOffset, bytes + h.flagsOffset + h.segmentTotal);
    a.profile.resize(static_cast<std::size_t>(h.profileBins));
    if (!a.profile.empty()) std::memcpy(a.profile.data(), bytes + h.profileOffset, a.profile.size() * sizeof(float));

    problem = checkFrames(h, a.frames);
    // The loop conditions stop at the first problem, so a later check cannot replace its message.
    for (std::size_t k = 0; problem.empty() && k < a.noiseFlags.size(); ++k) {
        if (a.noiseFlags[k] > 1) problem = "segment " + std::to_string(k + 1) + " has a flag other than 0 or 1";
    }
    for (std::size_t k = 0; problem.empty() && k < a.profile.size(); ++k) {
        if (!(std::isfinite(a.profile[k]) && a.profile[k] >= 0.0f)) problem = "its profile holds a value that is no magnitude";
    }
    if (!problem.empty()) return std::nullopt;
    return a;
}

ChannelFigures figuresOf(const ChannelAnalysis& a) {
    ChannelFigures f;
    f.length = a.header.length;
    f.frameCount = a.header.frameCount;
    double noiseIn = 0.0, noiseOut = 0.0, otherIn = 0.0, otherOut = 0.0;
    for (const ZelFrameEntry& frame : a.frames) {
        f.noiseSamples += frame.noiseSamples;
        noiseIn += frame.noiseInputEnergy;
        noiseOut += frame.noiseOutputEnergy;
        otherIn += frame.otherInputEnergy;
        otherOut += frame.otherOutputEnergy;
        // The state is a set of bits: one frame can count as waited and as uncleaned.
        if (frame.state & ZEL_FRAME_WAITED) ++f.waitedFrames;
        if (frame.state & ZEL_FRAME_UNCLEANED) ++f.uncleanedFrames;
        if (frame.state & ZEL_FRAME_NOISE) f.noiseFound = true;
    }
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The energies are sums of squares, so energy over samples is the mean square: 0.01 gives -20
    // dB, and an energy of 0 gives minus infinity.
    auto level = [](double energy, double samples) { return 10.0 * std::log10(energy / samples); };
    f.noiseShare = f.length > 0 ? static_cast<double>(f.noiseSamples) / static_cast<double>(f.length) : 0.0;
    const auto noise = static_cast<double>(f.noiseSamples);
    f.noiseBeforeDb = f.noiseSamples > 0 ? level(noiseIn, noise) : nan;
    f.noiseAfterDb = f.noiseSamples > 0 ? level(noiseOut, noise) : nan;
    // NaN on either side carries through, and so does silence before and after, as infinity minus
    // infinity is NaN.
    f.noiseChangeDb = f.noiseAfterDb - f.noiseBeforeDb;
    const auto other = static_cast<double>(f.length - f.noiseSamples);
    f.otherBeforeDb = other > 0.0 ? level(otherIn, other) : nan;
    f.otherAfterDb = other > 0.0 ? level(otherOut, other) : nan;
    // Both sums cover the same samples, so the count cancels: energy falling from 4 to 1 is about
    // -6.02 dB.
    f.otherChangeDb = otherIn > 0.0 ? 10.0 * std::log10(otherOut / otherIn) : nan;
    return f;
}

}  // namespace hushmark::cli
