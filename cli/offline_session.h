// OfflineSession: one run of an effect over one source file, through the offline interface, as
// an audio editor drives it.
//
// The order of calls: the effect is made and opened; the parameters are set with their plain
// values; effOfflineNotify describes the file (the effect answers through audioMasterOfflineStart
// with the number of new files it wants: 1, a new file; 0, the source is written over); the task
// array is built (the source task, and the new file's task in new-file mode); effOfflinePrepare;
// effOfflineRun, during which the session answers the effect's reads from the source and hands
// its writes to the BlockWriter; effClose.
//
// The host's buffers are its own: the session reads into and out of its own per-channel arrays,
// checks every position and count the effect asks for against the file and the buffer sizes, and
// answers 0 to anything it cannot serve exactly.
#pragma once

#include <sndfile.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/block_writer.h"
#include "cli/plugin_library.h"
#include "cli/read_ahead.h"
#include "cli/sound_file.h"
#include "plugin/parameters.h"

namespace hushmark::cli {

// The plain values of the effect's parameters 0 to 4, in parameter order; the plug-in's defaults.
struct EffectParameters {
    float detectionThreshold = kParameters[kDetectionThreshold].defaultValue;
    float frameLength = kParameters[kFrameLength].defaultValue;
    float segmentLength = kParameters[kSegmentLength].defaultValue;
    float segmentOverlap = kParameters[kSegmentOverlap].defaultValue;
    float replaceInput = kParameters[kReplaceInput].defaultValue;
};

struct SessionOptions {
    EffectParameters parameters;
    VstInt32 blockSize = 8192;            // frames per read and write block
    std::optional<long> failReadAt;       // test hook: the n-th read (from 1) answers failure
    std::function<void(double)> progress; // 0..1, while the run goes on; may be empty
    // Called once the run has succeeded, before the effect is closed (to ask it what it found);
    // may be empty.
    std::function<void(EffectInstance&)> afterRun;
    // An analysing pass: the effect reads the source and writes nothing (keeping each segment's
    // detector margin when asked for); ask it what it found in afterRun.
    bool analyseOnly = false;
    bool keepMargins = false;
    // Called with the source frames each read hands the effect (one array per channel, from file
    // position `position`), before the effect sees them; may be empty.
    std::function<void(sf_count_t position, sf_count_t frames, const float* const* channels)> onRead;
    // The effect's worker threads (ZEL_VENDOR_RUN_OPTIONS), 0: its own choice. A plug-in that
    // does not take run options runs as it does.
    int threads = 0;
};

// An analysing pass was asked of a plug-in that cannot make one (not Hushmark, or an older one).
class AnalysisUnavailable : public FileError {
public:
    using FileError::FileError;
};

class OfflineSession final : public OfflineHost {
public:
    // writer may be null for an analysing pass, which writes nothing.
    OfflineSession(SoundFile& source, BlockWriter* writer, SessionOptions options);

    // Runs the effect over the whole source. Throws FileError, naming the input, when the effect
    // fails or a read or write fails.
    void run(const PluginLibrary& library);

    VstIntPtr offlineStart(VstInt32 newFiles, VstIntPtr fileCount, void* files) override;
    VstIntPtr offlineRead(VstInt32 readSource, VstIntPtr option, void* task) override;
    VstIntPtr offlineWrite(VstIntPtr option, void* task) override;

private:
    void note(const std::string& failure);  // keeps the first failure
    void takeProgress();
    void reportProgress() noexcept;
    // A position and count the effect asked for, checked against the file and one block.
    bool validSpan(double position, VstInt32 count, sf_count_t& start) const;

    SoundFile& source_;
    BlockWriter* writer_;
    SessionOptions options_;
    sf_count_t frames_;
    int channels_;

    std::optional<VstInt32> newFiles_;      // from audioMasterOfflineStart
    std::vector<VstOfflineTask> tasks_;     // fixed size once built: the effect keeps pointers
    std::size_t outputTask_ = 0;
    std::vector<std::vector<float>> input_;   // one block per source channel
    std::vector<std::vector<float>> output_;  // one block per output channel
    std::vector<float*> inputPointers_;
    std::vector<float*> outputPointers_;
    // The source, decoded ahead during the run (null outside it).
    ReadAhead* readAhead_ = nullptr;
    // The most recent frames read from the source, one array per channel: [historyStart_, sourcePosition_).
    // The effect steps back a little at every frame boundary; those frames come from here. A read
    // further back (the effect reads frames that waited for a noise profile again) seeks; lossy
    // decoders (Ogg Vorbis, MP3), which do not seek exactly, decode from the start instead.
    // The buffer holds kHistoryBlocks blocks from frame bufferStart_ on; new frames are appended
    // until it is full, and only then are the kept frames moved to its front.
    static constexpr int kHistoryBlocks = 8;
    std::vector<std::vector<float>> history_;
    std::vector<float*> channelPointers_;  // each channel's place in history_ or input_, per read
    sf_count_t bufferStart_ = 0;
    sf_count_t historyStart_ = 0;
    sf_count_t sourcePosition_ = 0;
    void fetchSource(sf_count_t start, VstInt32 count);
    long reads_ = 0;
    double fraction_ = 0.0;  // the job's progress as shown, 0..1
    std::string failure_;
};

}  // namespace hushmark::cli
