// RunAnalysis: what the last offline run found, per channel, for a host that asks through the
// vendor call (the record layout is in host/vendor_records.h).
//
// Per channel: one ZelFrameEntry per frame (positions, segment count, state bits, the energies
// of the positions it owns), one flag byte per segment, optionally one margin per segment, and
// the final noise profile with its transform length. Memory: 80 bytes per frame and 1 byte per
// segment (5 with margins) plus one profile: about 200 kB per channel-hour at the defaults.
//
// The run fills it as it goes: beginRun when it starts (the previous analysis is dropped),
// addFrame when a frame's analysis is known (its input energies are taken then), addOutput
// as the output is written (never beyond the positions of frames added), markUncleaned for a frame that is
// still waiting at the end, and completeRun or failRun at the end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine_records.h"
#include "host/host_record.h"
#include "host/vendor_records.h"
#include "plugin/frame_assembly.h"

namespace hushmark {

// How the runs go, as the host set them through the run-options call.
struct RunOptions {
    std::int32_t threads = 0;  // kept for a run that uses worker threads; 0 = the machine's choice
    std::uint32_t flags = 0;   // ZEL_RUN_KEEP_MARGINS, ZEL_RUN_ANALYSE_ONLY
};

// Takes the options in record when it is a valid ZelRunOptions; answers false and changes
// nothing otherwise (too small, unknown version, threads outside 0 .. 256, unknown flag bits,
// reserved not 0).
bool readRunOptions(const HostRecord& record, RunOptions& options);

// The fixed facts of a run, as the analysis header reports them.
struct RunFacts {
    std::int32_t channelCount = 0;
    double sampleRate = 0.0;
    std::int64_t firstSample = 0;  // file position of the job's first sample
    FrameLayout layout;
    float threshold = 0.0f;
    std::int32_t segmentLength = 0;
    std::int32_t segmentOverlap = 0;
    bool keepMargins = false;
    std::uint32_t runFlags = 0;  // the run options' flags, as the record reports them
};

class RunAnalysis {
public:
    void beginRun(const RunFacts& facts);
    void failRun();
    void completeRun();

    // The figures of a frame's input that addFrame records: the energies of its owned noise and
    // other positions and the count of the noise ones. They depend on the frame's flags, its
    // input and the run's facts alone, so a worker thread may take them ahead of addFrame (the
    // analysis is not changed meanwhile).
    struct InputFigures {
        double noiseEnergy = 0.0;
        double otherEnergy = 0.0;
        std::int64_t noiseSamples = 0;
    };
    InputFigures inputFigures(std::int32_t frame, const ChannelNoiseState& state, std::span<const float> input) const;

    // Frame `frame` of `channel` has been analysed (state holds its flags and segment layout);
    // input holds its input samples. waited: it met no profile and waits for a later frame's.
    // margins: its segments' margins when the run keeps them, else empty. Frames come in order.
    // figures: the frame's inputFigures when they were taken ahead, else null.
    void addFrame(std::int32_t channel, std::int32_t frame, const ChannelNoiseState& state,
                  std::span<const float> input, bool waited, std::span<const float> margins,
                  const InputFigures* figures = nullptr);
    // Output samples of the channel as written, the first at job position `position`; calls come
    // in position order and cover every position once.
    void addOutput(std::int32_t channel, std::int64_t position, std::span<const float> samples);
    void markUncleaned(std::int32_t channel, std::int32_t frame);
    // The channel's final profile (fftSize / 2 bins), or none when valid is false.
    void setProfile(std::int32_t channel, std::span<const float> profile, std::int32_t fftSize, bool valid);

    // The positions frame owns, in job positions (0 = the job's first sample).
    static std::int64_t ownedBegin(const FrameLayout& layout, std::int32_t frame);
    static std::int64_t ownedEnd(const FrameLayout& layout, std::int32_t frame);

    // Writes the channel's record into the host's buffer: the header when it fits, the whole
    // record when that fits. Answers true only when the whole record was written.
    bool write(std::int32_t channel, HostRecord& record) const;

    std::int32_t runState() const { return runState_; }

private:
    // The energy of a run of positions, in four partial sums: the sample at offset j from the
    // run's start goes to sum j mod 4, each sum adds in position order, and the run's energy is
    // (s0 + s1) + (s2 + s3). Four chains of additions advance side by side where one would wait
    // for each addition before the next, and a run summed in pieces gives what it gives whole,
    // so the input's and the output's sums of an unchanged run are equal.
    struct RunEnergy {
        std::array<double, 4> sums{};
        // Adds the squares of x[0 .. n), which lie at offsets offset .. offset + n of the run.
        void add(const float* x, std::int64_t n, std::int64_t offset);
        double total() const { return (sums[0] + sums[1]) + (sums[2] + sums[3]); }
    };

    struct Channel {
        std::vector<ZelFrameEntry> frames;
        std::size_t outputFrame = 0;  // the frame that owns the next output position
        RunEnergy runEnergy;          // the output's sums over the run of positions in progress
        std::vector<std::uint8_t> flags;
        std::vector<float> margins;
        std::vector<float> profile;
        std::int32_t fftSize = 0;
    };
    // Calls run(begin, end, noise, runBegin, runEnd) for consecutive runs of the frame's owned
    // positions, in frame sample indices, noise telling whether they lie inside a noise-only
    // segment; only the parts inside [from, to) ([begin, end)) of the runs [runBegin, runEnd).
    // noiseAt(k): whether the frame's segment k was taken as noise only.
    template <typename Flag, typename Run>
    void forEachOwnedRun(Flag noiseAt, const ZelFrameEntry& entry, Run run, std::int64_t from = 0,
                         std::int64_t to = INT64_MAX) const;
    // The entry of frame, its positions and segment count set.
    ZelFrameEntry entryOf(std::int32_t frame, std::int32_t segmentCount) const;

    std::int32_t runState_ = ZEL_RUN_NONE;
    RunFacts facts_;
    std::vector<Channel> channels_;
};

}  // namespace hushmark
