// The analysis of the last offline run and its record for the host.
// Cost: one pass over each frame's owned input and output samples for the energies; the record
// is copied out on request.
#include "plugin/run_analysis.h"

#include <algorithm>
#include <cstddef>

namespace hushmark {

namespace {

// Upper limit for the thread count in readRunOptions: 256 is still accepted, 257 refuses the whole
// record.
constexpr std::int32_t kMaxThreads = 256;
constexpr std::uint32_t kKnownRunFlags = ZEL_RUN_KEEP_MARGINS | ZEL_RUN_ANALYSE_ONLY;

// Rounds offset up to the next multiple of alignment, which must not be 0: with alignment 4, 13
// gives (13 + 3) / 4 * 4 = 16, and 16 stays 16.
std::uint64_t alignedUp(std::uint64_t offset, std::uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// Where the parts of a channel's record lie.
struct RecordLayout {
    // Byte offsets from the start of the record, except size, which is the byte count of the
    // whole.
    std::uint64_t frames = 0;
    std::uint64_t flags = 0;
    std::uint64_t margins = 0;  // 0: none
    std::uint64_t profile = 0;
    std::uint64_t size = 0;
};

// Places header, frame entries, flag bytes, optional margins and profile one behind the other.
// write takes both its offsets and the size it demands from here, so the counts passed in must be
// those of the vectors it then copies.
RecordLayout recordLayout(std::size_t frameCount, std::size_t segmentTotal, bool margins, std::size_t bins) {
    RecordLayout layout;
    layout.frames = sizeof(ZelAnalysisHeader);
    layout.flags = layout.frames + frameCount * sizeof(ZelFrameEntry);
    std::uint64_t end = layout.flags + segmentTotal;
    if (margins) {
        // The flags are single bytes, so they can end at any offset: an end of 1003 puts the
        // margins at 1004.
        layout.margins = alignedUp(end, alignof(float));
        end = layout.margins + segmentTotal * sizeof(float);
    }
    // Without margins the profile follows the flag bytes directly and needs the same padding. The
    // offset is set even when there are no bins.
    layout.profile = alignedUp(end, alignof(float));
    layout.size = alignedUp(layout.profile + bins * sizeof(float), 8);
    return layout;
}

}  // namespace

// Works on a local copy and assigns options after the last test, so a refused record leaves the
// earlier settings in force.
bool readRunOptions(const HostRecord& record, RunOptions& options) {
    ZelRunOptions given{};
    if (!record.read(0, &given, sizeof given)) return false;
    // A later version may add fields behind these; the ones known here keep their places.
    if (given.version < 1) return false;
    if (given.threads < 0 || given.threads > kMaxThreads) return false;
    if ((given.flags & ~kKnownRunFlags) != 0 || given.reserved != 0) return false;
    options.threads = given.threads;
    options.flags = given.flags;
    return true;
}

// Until completeRun sets the state, write answers with the bare header, so a half-filled analysis
// is not handed out. The channel count must not be negative, since it is cast to an unsigned size.
void RunAnalysis::beginRun(const RunFacts& facts) {
    runState_ = ZEL_RUN_NONE;
    facts_ = facts;
    // Fresh Channel objects also put outputFrame and the running sums back to zero.
    channels_.assign(static_cast<std::size_t>(facts.channelCount), Channel{});
    // Room for every frame's entry and segments from the start, so that the run does not grow
    // them as it goes.
    const std::int32_t hop = std::max(facts.segmentLength - facts.segmentOverlap, 1);
    const auto frames = static_cast<std::size_t>(std::max(facts.layout.frameCount, 0));
    // With frames of 96000 samples, segments of 4800 and an overlap of 1600, the hop is 3200 and
    // each frame gets room for 96000 / 3200 + 2 = 32 segments. This is a reservation, not a limit.
    const std::size_t segments = frames * static_cast<std::size_t>(facts.layout.frameLength / hop + 2);
    for (Channel& channel : channels_) {
        channel.frames.reserve(frames);
        channel.flags.reserve(segments);
        if (facts.keepMargins) channel.margins.reserve(segments);
    }
}

void RunAnalysis::failRun() {
    runState_ = ZEL_RUN_FAILED;
    // Swapping with an empty vector gives the memory back, which clear would not do for the
    // channel array. No frame or output may be added after this until beginRun has made the
    // channels again.
    std::vector<Channel>().swap(channels_);
}

void RunAnalysis::completeRun() { runState_ = ZEL_RUN_COMPLETED; }

// The boundary between two frames lies kFrameOverlap / 2 samples into the later one. The first
// frame has no predecessor and owns from position 0.
std::int64_t RunAnalysis::ownedBegin(const FrameLayout& layout, std::int32_t frame) {
    return frame == 0 ? 0 : layout.frameStart(frame) + kFrameOverlap / 2;
}

// The end is the next frame's begin, so the owned ranges join without gap or overlap and no
// position's energy counts twice. The last frame owns up to the end of the job.
std::int64_t RunAnalysis::ownedEnd(const FrameLayout& layout, std::int32_t frame) {
    return frame + 1 < layout.frameCount ? ownedBegin(layout, frame + 1) : layout.length;
}

// Splits the owned range into alternating noise and other runs. With segments of 4800, a hop of
// 3200 and segments 1 and 2 flagged, a frame owning from 0 gives other [0, 3200), noise [3200,
// 11200), then other up to the next noise or the end.
template <typename Flag, typename Run>
void RunAnalysis::forEachOwnedRun(Flag noiseAt, const ZelFrameEntry& entry, Run wholeRun, std::int64_t from,
                                  std::int64_t to) const {
    const std::int64_t frameStart = entry.firstSample - facts_.firstSample;
    // The entry holds file positions; taking off the job's first sample and the frame's start
    // turns them into indices within the frame.
    const std::int64_t begin = entry.ownedStart - facts_.firstSample - frameStart;
    const std::int64_t end = begin + entry.ownedLength;
    // Clips a run to the window asked for but passes its full bounds along, so that a caller
    // receiving it in pieces can tell where the run starts and ends. A run outside the window
    // makes no call.
    const auto run = [&](std::int64_t a, std::int64_t b, bool noise) {
        const std::int64_t runBegin = a;
        const std::int64_t runEnd = b;
        a = std::max(a, from);
        b = std::min(b, to);
        if (a < b) wholeRun(a, b, noise, runBegin, runEnd);
    };
    const std::int64_t hop = facts_.segmentLength - facts_.segmentOverlap;
    // First owned position not yet given to a run; everything before it has been reported.
    std::int64_t at = begin;
    // Noise-only segments start in increasing order, so their union is built in one sweep.
    for (std::int32_t k = 0; k < entry.segmentCount && at < end; ++k) {
        if (!noiseAt(k)) continue;
        // These from and to are the noise run's own bounds and hide the parameters of the same
        // name; the run lambda above still clips with the parameters.
        const std::int64_t from = std::max<std::int64_t>(k * hop, at);
        std::int64_t to = std::min<std::int64_t>(k * hop + facts_.segmentLength, end);
        // Extend through the following noise-only segments that overlap or touch this one.
        while (k + 1 < entry.segmentCount && (k + 1) * hop <= to && noiseAt(k + 1)) {
            // The segment is used up here, so the outer loop goes on behind the merged run.
            ++k;
            to = std::min<std::int64_t>(std::max<std::int64_t>(to, k * hop + facts_.segmentLength), end);
        }
        // A noise segment can end before the owned range begins: if that starts at 5000, segment 0
        // ends at 4800 and adds nothing.
        if (to <= from) continue;
        if (from > at) run(at, from, false);
        run(from, to, true);
        at = to;
    }
    if (at < end) run(at, end, false);
}

// inputFigures and addFrame both build their entry here, so figures taken ahead refer to the same
// positions as the stored entry. Energies, state and firstSegment start at zero.
ZelFrameEntry RunAnalysis::entryOf(std::int32_t frame, std::int32_t segmentCount) const {
    const FrameLayout& layout = facts_.layout;
    ZelFrameEntry entry{};
    entry.firstSample = facts_.firstSample + layout.frameStart(frame);
    entry.length = layout.frameSampleCount(frame);
    entry.segmentCount = segmentCount;
    entry.ownedStart = facts_.firstSample + ownedBegin(layout, frame);
    entry.ownedLength = static_cast<std::int32_t>(ownedEnd(layout, frame) - ownedBegin(layout, frame));
    return entry;
}

void RunAnalysis::RunEnergy::add(const float* x, std::int64_t n, std::int64_t offset) {
    std::int64_t j = 0;
    // Single steps up to the next offset divisible by 4, so that the block loop can map x[j] to
    // sum 0. For offset 6 and n 9, two samples go to sums 2 and 3, one block of four follows, and
    // the last three go to sums 0, 1 and 2.
    for (; j < n && ((offset + j) & 3) != 0; ++j) {
        const double v = x[j];
        sums[static_cast<std::size_t>((offset + j) & 3)] += v * v;
    }
    double s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3];
    for (; j + 4 <= n; j += 4) {
        const double v0 = x[j], v1 = x[j + 1], v2 = x[j + 2], v3 = x[j + 3];
        s0 += v0 * v0;
        s1 += v1 * v1;
        s2 += v2 * v2;
        s3 += v3 * v3;
    }
    // The local sums must be stored before the tail loop, which adds to the members directly.
    sums = {s0, s1, s2, s3};
    for (; j < n; ++j) {
        const double v = x[j];
        sums[static_cast<std::size_t>((offset + j) & 3)] += v * v;
    }
}

RunAnalysis::InputFigures RunAnalysis::inputFigures(std::int32_t frame, const ChannelNoiseState& state,
                                                    std::span<const float> input) const {
    const ZelFrameEntry entry = entryOf(frame, state.segmentCount);
    InputFigures figures;
    // Each run of noise (or other) positions is summed on its own, in position order, and then
    // added to the frame's figure; the output's sums are formed alike, so a frame that came out
    // as it went in has the same figures before and after.
    const auto noiseAt = [&](std::int32_t k) { return state.noiseFlags[static_cast<std::size_t>(k)] == 1; };
    forEachOwnedRun(noiseAt, entry, [&](std::int64_t begin, std::int64_t end, bool noise, std::int64_t runBegin,
                                        std::int64_t) {
        RunEnergy energy;
        // Run positions are frame indices, so input must start at the frame's first sample and
        // reach the end of its owned range.
        energy.add(input.data() + begin, end - begin, begin - runBegin);
        (noise ? figures.noiseEnergy : figures.otherEnergy) += energy.total();
        if (noise) figures.noiseSamples += end - begin;
    });
    return figures;
}

void RunAnalysis::addFrame(std::int32_t channelIndex, std::int32_t frame, const ChannelNoiseState& state,
                           std::span<const float> input, bool waited, std::span<const float> margins,
                           const InputFigures* figures) {
    Channel& channel = channels_[static_cast<std::size_t>(channelIndex)];
    ZelFrameEntry entry = entryOf(frame, state.segmentCount);
    // Must be read before the flags are appended: it is the index of this frame's first flag, by
    // which addOutput finds them again.
    entry.firstSegment = channel.flags.size();
    entry.state = (waited ? ZEL_FRAME_WAITED : 0u) | (state.anyNoise == 1 ? ZEL_FRAME_NOISE : 0u);
    for (std::int32_t k = 0; k < state.segmentCount; ++k) {
        // The same test for 1 as in inputFigures, so the output is split into the same runs as the
        // input.
        channel.flags.push_back(state.noiseFlags[static_cast<std::size_t>(k)] == 1 ? 1 : 0);
    }
    // The record reserves one margin per flag, so the span must hold segmentCount values.
    if (facts_.keepMargins) channel.margins.insert(channel.margins.end(), margins.begin(), margins.end());
    const InputFigures taken = figures != nullptr ? *figures : inputFigures(frame, state, input);
    entry.noiseInputEnergy = taken.noiseEnergy;
    entry.otherInputEnergy = taken.otherEnergy;
    entry.noiseSamples = taken.noiseSamples;
    channel.frames.push_back(entry);
}

// Walks the written samples frame by frame, with outputFrame remembering the place between calls.
// A frame must have been added before its output arrives, as the loop stops at the last one known.
void RunAnalysis::addOutput(std::int32_t channelIndex, std::int64_t position, std::span<const float> samples) {
    Channel& channel = channels_[static_cast<std::size_t>(channelIndex)];
    const FrameLayout& layout = facts_.layout;
    std::int64_t q = position;
    const std::int64_t end = position + static_cast<std::int64_t>(samples.size());
    while (q < end && channel.outputFrame < channel.frames.size()) {
        const auto frame = static_cast<std::int32_t>(channel.outputFrame);
        const std::int64_t ownedTo = ownedEnd(layout, frame);
        if (q >= ownedTo) {
            ++channel.outputFrame;
            continue;
        }
        ZelFrameEntry& entry = channel.frames[channel.outputFrame];
        const std::int64_t start = layout.frameStart(frame);
        const std::int64_t to = std::min(end, ownedTo);
        // A run may arrive in pieces: its sum goes on across them and joins the frame's figure
        // when the run ends.
        const auto noiseAt = [&](std::int32_t k) {
            return channel.flags[static_cast<std::size_t>(entry.firstSegment) + static_cast<std::size_t>(k)] != 0;
        };
        forEachOwnedRun(
            noiseAt, entry,
            [&](std::int64_t a, std::int64_t b, bool noise, std::int64_t runBegin, std::int64_t runEnd) {
                if (a == runBegin) channel.runEnergy = RunEnergy{};
                // Turns a frame index into an index into samples: with the frame starting at 900
                // and position 1000, index 100 is samples[0].
                channel.runEnergy.add(samples.data() + (start + a - position), b - a, a - runBegin);
                if (b == runEnd) {
                    (noise ? entry.noiseOutputEnergy : entry.otherOutputEnergy) += channel.runEnergy.total();
                }
            },
            q - start, to - start);
        q = to;
    }
}

void RunAnalysis::markUncleaned(std::int32_t channel, std::int32_t frame) {
    auto& frames = channels_[static_cast<std::size_t>(channel)].frames;
    // A frame that was not added is ignored; the bits already set stay.
    if (static_cast<std::size_t>(frame) < frames.size()) frames[static_cast<std::size_t>(frame)].state |= ZEL_FRAME_UNCLEANED;
}

void RunAnalysis::setProfile(std::int32_t channelIndex, std::span<const float> profile, std::int32_t fftSize,
                             bool valid) {
    Channel& channel = channels_[static_cast<std::size_t>(channelIndex)];
    channel.fftSize = fftSize;
    const auto bins = static_cast<std::size_t>(std::max(fftSize / 2, 0));
    // A profile shorter than fftSize / 2 counts as none, and a longer one is cut. The transform
    // length is kept in either case.
    if (valid && profile.size() >= bins) {
        channel.profile.assign(profile.begin(), profile.begin() + static_cast<std::ptrdiff_t>(bins));
    } else {
        channel.profile.clear();
    }
}

bool RunAnalysis::write(std::int32_t channelIndex, HostRecord& record) const {
    if (channelIndex < 0 || !record.holds(0, sizeof(ZelAnalysisHeader))) return false;
    const bool completed = runState_ == ZEL_RUN_COMPLETED;
    // Tested before channels_ is indexed below, which has one element per channel of the run.
    if (completed && channelIndex >= facts_.channelCount) return false;

    ZelAnalysisHeader header{};
    header.size = record.size();  // the host's own field, written back unchanged
    header.version = ZEL_ANALYSIS_VERSION;
    header.runState = runState_;
    header.channel = channelIndex;
    // Without a completed run the header is the whole answer, so its own size is what the host
    // needs.
    header.requiredSize = sizeof header;
    if (!completed) return record.write(0, &header, sizeof header);

    const Channel& channel = channels_[static_cast<std::size_t>(channelIndex)];
    const bool margins = facts_.keepMargins;
    const RecordLayout layout = recordLayout(channel.frames.size(), channel.flags.size(), margins, channel.profile.size());
    header.requiredSize = layout.size;
    header.runFlags = facts_.runFlags;
    header.channelCount = facts_.channelCount;
    header.sampleRate = facts_.sampleRate;
    header.firstSample = facts_.firstSample;
    header.length = facts_.layout.length;
    header.threshold = facts_.threshold;
    header.frameLength = facts_.layout.frameLength;
    header.segmentLength = facts_.segmentLength;
    header.segmentOverlap = facts_.segmentOverlap;
    header.frameCount = static_cast<std::int32_t>(channel.frames.size());
    header.fftSize = channel.fftSize;
    header.profileBins = static_cast<std::int32_t>(channel.profile.size());
    header.segmentTotal = channel.flags.size();
    header.framesOffset = layout.frames;
    header.flagsOffset = layout.flags;
    header.marginsOffset = layout.margins;
    header.profileOffset = layout.profile;
    // Written ahead of the size test, so a host whose buffer is too small still reads requiredSize
    // and can ask again with enough room.
    record.write(0, &header, sizeof header);
    if (!record.holds(0, layout.size)) return false;

    record.write(layout.frames, channel.frames.data(), channel.frames.size() * sizeof(ZelFrameEntry));
    record.write(layout.flags, channel.flags.data(), channel.flags.size());
    if (margins) record.write(layout.margins, channel.margins.data(), channel.margins.size() * sizeof(float));
    record.write(layout.profile, channel.profile.data(), channel.profile.size() * sizeof(float));
    return true;
}

}  // namespace hushmark
