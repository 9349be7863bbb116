// ChannelRun: one channel's part of the offline run, as a state machine over its frames.
//
// The job reads the source in blocks and hands each channel its samples; when a frame is full the
// channel analyses it, then either cleans it in frame order or, while the channel has no noise
// profile and the frame holds no noise-only segment, lets it wait. A waiting frame keeps nothing
// but its positions: when the channel's first profile-making frame has been cleaned, the job
// reads the waiting frames' input again from the source and hands them back one by one, in
// order (cleaned with that profile when a frame follows the profile-making one, else as they
// went in); frames still waiting at the end are read again and come out as they went in.
// Waiting frames are always the first frames of a channel after its silent lead (below), so
// nothing has been written over their positions.
//
// The silent lead: frames of digital silence (every sample +0.0) met before the channel has a
// profile or a waiting frame. Cleaning such a frame gives +0.0 everywhere, whatever profile it
// is cleaned with (every magnitude is 0, and so is every attenuated one), which is also what it
// gives when it comes out as it went in. So these frames are final at once instead of waiting,
// and the other channels' output need not wait for them: a channel that is silent throughout (a
// dead input, an unused surround channel) or silent for a while before it starts holds nothing
// back. The run checks once per frame length that the engine does give +0.0 there; where it
// would not, the frames wait as any other. The analysis records them as waiting frames, as they
// would have been, and as uncleaned where the waiting frames come out as they went in.
//
// Final frames are joined into the channel's output as soon as they can be: a frame's samples up
// to the 960 it shares with its successor at once, the shared ones when the successor is final
// (the cross-fade of frame_assembly.h). The output waits in a queue, in file order, until the job
// writes it. Memory: one frame being filled, one cleaned frame held while waiting frames are
// handed back, 960 shared samples, and the queue.
//
// The analysis of a frame (segments, spectra, flags) depends on its samples alone; its cleaning
// depends on the frames before it. The two are separate steps here.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/noise_engine.h"
#include "plugin/frame_assembly.h"
#include "plugin/run_analysis.h"
#include "plugin/spill_file.h"

namespace hushmark {

// Where a frame of a channel stands. The steps: unread -> waiting (no profile yet, no noise) ->
// final (handed back: cleaned, or kept as it went in); unread -> final (cleaned in order);
// final -> joined, in frame order, once its successor is final too (the last frame at once).
// In an analyse-only run: unread -> joined. The threaded run puts cleaning between unread (or
// waiting) and final. Any other step is a fault and ends the run.
enum class FrameState : std::uint8_t {
    unread,   // not all of its samples have arrived
    waiting,  // analysed without a profile to clean it: positions only
    final,    // cleaned, or kept as it went in: its samples are those of the output
    joined,   // in the channel's output, up to and with its cross-fade into its successor
    cleaning, // the threaded run: its profile is fixed and a worker cleans it (from unread, or
              // from waiting when handed back); final when the worker is done
};

// The run's fixed settings, shared by its channels.
struct ChannelRunSettings {
    FrameLayout layout;
    std::int32_t segmentLength = 0;
    std::int32_t segmentOverlap = 0;
    float threshold = 0.0f;
    BandEdges bandEdges;
    BandShapeTable bandShapes;
    bool keepMargins = false;
    bool analyseOnly = false;
    bool threaded = false;  // frames are analysed and cleaned on workers (sequence, joinFinal)
};

// A chunk of output kept in the temporary file could not be read back: the run ends with false.
struct SpilledOutputLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The channel's output between the job's write position and the channel's joined frontier.
//
// It is short while every channel goes on, but a channel whose frames wait for a profile (one
// that finds no noise for a long time) holds back the writes of every other channel, whose output
// then stays here: four bytes a sample, 2 GB for three hours at 48 kHz. Beyond `memoryChunks`
// chunks (64 KB each) in memory, each further chunk that is filled goes to a temporary file
// (SpillFile) and comes back when the writes reach it, so that the memory a run takes stays
// bounded; where no such file can be made or written, the chunks stay in memory as before.
class OutputQueue {
public:
    static constexpr std::size_t kChunk = 16384;          // samples a chunk
    static constexpr std::size_t kMemoryChunks = 64;      // 4 MB of a channel's output
    explicit OutputQueue(std::size_t memoryChunks = kMemoryChunks) : memoryChunks_(memoryChunks) {}

    std::int64_t begin() const { return begin_; }
    std::int64_t end() const { return begin_ + static_cast<std::int64_t>(size_); }
    void push(std::span<const float> samples);
    // Copies the first out.size() samples (which must be there) and removes them. Throws
    // SpilledOutputLost when a chunk kept in the temporary file cannot be read back.
    void pop(std::span<float> out);
    // Chunks held in memory and in the temporary file.
    std::size_t chunksInMemory() const { return chunks_.size() - spilled_; }
    std::size_t chunksSpilled() const { return spilled_; }

private:
    static constexpr std::size_t kSpareChunks = 64;
    struct Chunk {
        std::vector<float> samples;  // empty while the chunk is in the file
        std::int64_t spilledAt = -1; // byte offset in the file, or -1
    };
    std::vector<float> freshChunk();
    void spillLastChunk();
    void loadFrontChunk();

    std::size_t memoryChunks_;
    std::deque<Chunk> chunks_;
    std::vector<std::vector<float>> spare_;  // emptied chunks, reused
    std::size_t head_ = 0;                   // first sample in chunks_.front()
    std::size_t size_ = 0;
    std::int64_t begin_ = 0;
    std::size_t spilled_ = 0;                // chunks in the file
    std::int64_t spillEnd_ = 0;              // bytes of the file in use
    SpillFile spill_;
};

class ChannelRun {
public:
    // workspace: the engine's working memory, shared by the channels of the run (they take
    // turns).
    ChannelRun(std::int32_t channel, const ChannelRunSettings& settings, const NoiseEngine& engine,
               RunAnalysis& analysis, FrameWorkspace& workspace);

    std::int32_t frame() const { return frame_; }
    // Output positions before this one are owned (in the analysis) by frames already analysed
    // in order: the job writes no further, so that the analysis can take every written sample.
    std::int64_t analysedFrontier() const;
    // Room for the current frame's samples still missing; add() records that count arrived.
    std::span<float> room();
    void add(std::int32_t count) { fill_ += count; }
    bool frameFull() const;

    // Frames whose input the job must read again and hand back, [first, end); clean says
    // whether handBack cleans them or keeps them as they went in.
    struct HandBack {
        std::int32_t first = 0;
        std::int32_t end = 0;
        bool clean = false;
    };
    // The current frame is full: analyses it, cleans it or lets it wait, and moves on to the
    // next frame. Answers the frames to hand back now (none when end == first).
    HandBack complete();
    // Frame m's input, read again: the frames of the answer, in order. After the last one, the
    // frame held back (the profile-making one) is joined.
    void handBack(std::int32_t frame, std::span<const float> input, bool clean);
    // At the end of the file: the frames still waiting (to come out as they went in).
    HandBack stillWaiting() const;
    // After the last hand-back: records the channel's profile in the analysis.
    void finish();

    // The threaded run: the same steps, the engine's work on workers. A frame's analysis (its
    // spectra, flags and margins, and its estimate when it has noise-only segments) is made
    // ahead of the channel's order; sequence takes it in frame order (the next frame, frame()),
    // records it, and either lets the frame wait or fixes the profile and estimate it is
    // cleaned with, copied into its state (clean). The first profile-making frame answers the
    // frames to hand back too; the profile and estimate they are cleaned with are kept until
    // they come back (prepareHandBack). Frames that come back uncleaned go through handBack.
    struct Sequenced {
        bool clean = false;
        HandBack handBack;
    };
    // figures: the frame's input figures for the analysis, taken on the worker too.
    Sequenced sequence(ChannelNoiseState& frame, std::span<const float> margins,
                       const RunAnalysis::InputFigures& figures);
    // Waiting frame m's state (its input in samples), made ready for a worker to analyse it
    // again and clean it (engine's cleanFrame) as the single-threaded run does.
    void prepareHandBack(std::int32_t frame, ChannelNoiseState& state);
    // The next frame to join, and its samples once a worker has cleaned it.
    std::int32_t nextJoin() const { return nextJoin_; }
    void joinCleaned(std::int32_t frame, std::span<const float> samples);

    OutputQueue& output() { return output_; }

private:
    void becomeFinal(std::int32_t k, std::span<const float> samples);
    void recycle(std::vector<float>&& samples);  // a final frame's buffer, for the next frame
    void enter(std::int32_t k, FrameState from, FrameState to);
    std::int32_t waitingEnd() const;  // frames silentLead_ .. waitingEnd() - 1 wait
    // Whether frame k, whose input is given, joins the silent lead (and so is final at once).
    bool leadsInSilence(std::int32_t k, std::span<const float> input);
    bool cleaningKeepsSilence(std::int32_t n);  // a silent frame of n samples is +0.0 when cleaned
    void emit(std::int64_t position, std::span<const float> samples);

    const std::int32_t channel_;
    const ChannelRunSettings& settings_;
    const NoiseEngine& engine_;
    RunAnalysis& analysis_;
    FrameWorkspace& workspace_;

    std::vector<FrameState> states_;  // one byte per frame
    std::int32_t frame_ = 0;          // the frame being filled
    std::int32_t fill_ = 0;
    std::vector<float> filling_;      // its samples
    // The frame in the engine. Between frames it carries the channel's profile, its validity and
    // the latest estimate, which is what each next frame is handed.
    ChannelNoiseState work_;
    std::vector<float> margins_;
    std::int32_t firstProfile_ = -1;  // the first frame that made the profile
    std::int32_t silentLead_ = 0;     // frames 0 .. silentLead_ - 1: the silent lead, final
    std::vector<std::pair<std::int32_t, bool>> silenceKept_;  // cleaningKeepsSilence, per length
    ChannelNoiseState handBackState_; // the threaded run: profile and estimate for hand-backs
    std::vector<float> held_;         // the profile-making frame, cleaned, while others come back
    std::int32_t heldFrame_ = -1;
    std::vector<float> shared_;       // the last 960 samples of the last final frame
    std::int32_t nextJoin_ = 0;       // the next frame to join its samples
    OutputQueue output_;
};

}  // namespace hushmark
