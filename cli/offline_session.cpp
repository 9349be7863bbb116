#include "cli/offline_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "cli/detector_analysis.h"
#include "cli/interruption.h"
#include "cli/pending_file.h"
#include "host/vendor_records.h"

namespace hushmark::cli {

namespace {

// How many blocks the source is decoded ahead. The effect reads a whole frame before it works
// on it (with several threads, a frame of every channel at once): the ring holds two frames
// and a block, so that the frame it asks for is decoded by then and the decoding goes on while
// the effect works. With less, each read of a frame outran the decoding and waited for it block
// by block. At least 8 blocks, at most 64 (2 MB per channel at 8192 frames per block).
std::size_t readAheadBlocks(float frameLength, VstInt32 blockSize) {
    constexpr double kFewest = 8.0;
    constexpr double kMost = 64.0;
    const double block = std::max(1, blockSize);
    const double frame = std::isfinite(frameLength) && frameLength > 0.0f ? std::floor(frameLength) : 0.0;
    return static_cast<std::size_t>(std::clamp(std::ceil(2.0 * frame / block) + 1.0, kFewest, kMost));
}

}  // namespace

OfflineSession::OfflineSession(SoundFile& source, BlockWriter* writer, SessionOptions options)
    : source_(source), writer_(writer), options_(std::move(options)), frames_(source.frames()),
      channels_(source.channels()) {}

void OfflineSession::note(const std::string& failure) {
    if (failure_.empty()) failure_ = failure;
}

void OfflineSession::takeProgress() {
    // The effect's own figure (the source task's progress): it counts its reads and writes,
    // which interleave. Shown as it never goes back.
    const double progress = tasks_.empty() ? 0.0 : tasks_[0].progress;
    if (std::isfinite(progress)) fraction_ = std::max(fraction_, std::clamp(progress, 0.0, 1.0));
}

void OfflineSession::reportProgress() noexcept {
    if (!options_.progress) return;
    try {
        options_.progress(fraction_);
    } catch (...) {
    }
}

bool OfflineSession::validSpan(double position, VstInt32 count, sf_count_t& start) const {
    if (!std::isfinite(position) || position < 0.0 || position != std::floor(position)) return false;
    if (count < 0 || count > options_.blockSize) return false;
    if (position > static_cast<double>(frames_)) return false;
    start = static_cast<sf_count_t>(position);
    return start + count <= frames_;
}

VstIntPtr OfflineSession::offlineStart(VstInt32 newFiles, VstIntPtr /*fileCount*/, void* /*files*/) {
    newFiles_ = newFiles;
    return newFiles == 0 || newFiles == 1 ? 1 : 0;
}

VstIntPtr OfflineSession::offlineRead(VstInt32 readSource, VstIntPtr option, void* task) {
    if (option != kVstOfflineAudio || readSource == 0 || tasks_.empty() || task != &tasks_[0]) {
        return 0;  // peaks, parameters, markers, renewed notifications: not offered by this host
    }
    if (readAhead_ == nullptr) {
        note(quoted(source_.name()) + ": the plug-in asked to read outside its run");
        return 0;
    }
    auto& source = tasks_[0];
    const double position = source.readPosition;
    const VstInt32 count = source.readCount;
    sf_count_t start = 0;
    if (!validSpan(position, count, start)) {
        note(quoted(source_.name()) + ": the plug-in asked to read " + std::to_string(count) + " frames at position " +
             std::to_string(position) + ", outside the file or the buffer");
        return 0;
    }
    if (interruption() != 0) {
        note(quoted(source_.name()) + ": interrupted");
        return 0;
    }
    ++reads_;
    if (options_.failReadAt && reads_ == *options_.failReadAt) {
        note(quoted(source_.name()) + ": reading failed at frame " + std::to_string(start) +
             " (failure injected by HUSHMARK_TEST_FAIL_READ_AT)");
        return 0;
    }
    try {
        fetchSource(start, count);
    } catch (const std::exception& error) {
        note(errorText(error, source_.name()));
        return 0;
    }
    source.readPosition = position + count;
    takeProgress();
    reportProgress();
    return 1;
}

void OfflineSession::fetchSource(sf_count_t start, VstInt32 count) {
    const auto nch = static_cast<std::size_t>(channels_);
    const sf_count_t end = start + count;
    // Keep two blocks: enough for any step back the effect makes after a block.
    const auto keep = static_cast<sf_count_t>(2 * options_.blockSize);
    const auto capacity = static_cast<sf_count_t>(kHistoryBlocks) * options_.blockSize;
    if (history_.empty()) history_.assign(nch, std::vector<float>(static_cast<std::size_t>(capacity)));
    std::vector<float*>& channels = channelPointers_;
    channels.resize(nch);
    if (start < historyStart_ || start > sourcePosition_) {
        // Not next to what was read last (the effect reads a stretch again, or goes on after
        // doing so): start afresh at the position asked for. A format that cannot seek exactly
        // is decoded from the start, or from where it stands, up to that position instead, so
        // that every read of a frame gives the same samples.
        if (!source_.seeksExactly()) {
            if (start < readAhead_->position()) readAhead_->restart(0);
            readAhead_->skip(start - readAhead_->position());
        } else {
            readAhead_->restart(start);
        }
        bufferStart_ = start;
        historyStart_ = start;
        sourcePosition_ = start;
    }
    if (end > sourcePosition_) {
        if (end - bufferStart_ > capacity) {
            // The buffer is full: the frames still kept move to its front, once every few blocks.
            const auto held = static_cast<std::size_t>(sourcePosition_ - historyStart_);
            const auto from = static_cast<std::size_t>(historyStart_ - bufferStart_);
            for (auto& channel : history_) std::memmove(channel.data(), channel.data() + from, held * sizeof(float));
            bufferStart_ = historyStart_;
        }
        const auto at = static_cast<std::size_t>(sourcePosition_ - bufferStart_);
        for (std::size_t ch = 0; ch < nch; ++ch) channels[ch] = history_[ch].data() + at;
        readAhead_->read(end - sourcePosition_, channels.data());
        sourcePosition_ = end;
    }
    // Into the session's own arrays, not through the pointers handed to the plug-in.
    const auto from = static_cast<std::size_t>(start - bufferStart_);
    for (std::size_t ch = 0; ch < nch; ++ch) {
        std::memcpy(input_[ch].data(), history_[ch].data() + from, static_cast<std::size_t>(count) * sizeof(float));
        channels[ch] = input_[ch].data();
    }
    if (options_.onRead) options_.onRead(start, count, channels.data());
    // Frames older than the two blocks are no longer served (as if dropped): a read that steps
    // back further starts afresh above.
    historyStart_ = std::max(historyStart_, sourcePosition_ - keep);
}

VstIntPtr OfflineSession::offlineWrite(VstIntPtr option, void* task) {
    if (option != kVstOfflineAudio || tasks_.empty() || task != &tasks_[outputTask_]) return 0;
    if (interruption() != 0) note(quoted(source_.name()) + ": interrupted");
    if (!failure_.empty()) return 0;  // after a failure nothing more reaches the output
    if (writer_ == nullptr) {
        note("'" + source_.name() + "': the plug-in wrote during a run that was to analyse only");
        return 0;
    }
    auto& output = tasks_[outputTask_];
    sf_count_t start = 0;
    if (!validSpan(output.writePosition, output.writeCount, start)) {
        note(quoted(source_.name()) + ": the plug-in asked to write " + std::to_string(output.writeCount) +
             " frames at position " + std::to_string(output.writePosition) + ", outside the file or the buffer");
        return 0;
    }
    try {
        writer_->accept(start, output.writeCount, outputPointers_.data());
    } catch (const std::exception& error) {
        note(errorText(error, source_.name()));
        return 0;
    }
    takeProgress();
    reportProgress();
    return 1;
}

void OfflineSession::run(const PluginLibrary& library) {
    const std::string input = quoted(source_.name());
    const auto nch = static_cast<std::size_t>(channels_);
    const auto block = static_cast<std::size_t>(options_.blockSize);
    input_.assign(nch, std::vector<float>(block, 0.0f));
    output_.assign(nch, std::vector<float>(block, 0.0f));
    inputPointers_.clear();
    outputPointers_.clear();
    for (auto& channel : input_) inputPointers_.push_back(channel.data());
    for (auto& channel : output_) outputPointers_.push_back(channel.data());

    EffectInstance effect(library, this);
    const EffectParameters& p = options_.parameters;
    effect.setParameter(kDetectionThreshold, p.detectionThreshold);
    effect.setParameter(kFrameLength, p.frameLength);
    effect.setParameter(kSegmentLength, p.segmentLength);
    effect.setParameter(kSegmentOverlap, p.segmentOverlap);
    effect.setParameter(kReplaceInput, p.replaceInput);
    const std::uint32_t flags = ZEL_RUN_ANALYSE_ONLY | (options_.keepMargins ? ZEL_RUN_KEEP_MARGINS : 0u);
    if (options_.analyseOnly && !setRunOptions(effect, flags, options_.threads)) {
        throw AnalysisUnavailable(input + ": the plug-in cannot analyse a file without cleaning it (it is not "
                                          "Hushmark, or an older one): give a number to --threshold");
    }
    if (!options_.analyseOnly && options_.threads != 0) setRunOptions(effect, 0, options_.threads);

    VstAudioFile file{};
    file.flags = kVstOfflineNoRateConversion | kVstOfflineNoChannelChange;
    file.hostOwned = this;
    vstStringCopy(file.name, nameOf(source_.name()).c_str(), sizeof file.name);
    file.sampleRate = source_.info().samplerate;
    file.numChannels = channels_;
    file.numFrames = static_cast<double>(frames_);
    file.selectionStart = 0.0;
    file.selectionSize = static_cast<double>(frames_);
    file.selectedChannelsMask = channels_ >= 32 ? -1 : static_cast<VstInt32>((1u << channels_) - 1u);
    const VstIntPtr accepted = effect.dispatch(effOfflineNotify, 1, 1, &file);
    if (!newFiles_) {
        // Most plug-ins process a live stream only: name that, since it is what the user can act on.
        const bool offlineEffect = effect.dispatch(effGetPlugCategory) == kPlugCategOfflineProcess;
        throw FileError(input + ": the plug-in did not take up the file (it never asked to start offline work)" +
                        (offlineEffect ? "" : "; it is not an offline effect, and this program runs plug-ins only "
                                              "through the VST 2 offline interface"));
    }
    if (accepted == 0) {
        throw FileError(input + ": the plug-in declined the file");
    }
    const bool newFile = *newFiles_ == 1;

    tasks_.assign(newFile ? 2 : 1, VstOfflineTask{});
    outputTask_ = newFile ? 1 : 0;
    for (auto& task : tasks_) {
        task.positionToProcessFrom = 0.0;
        task.numFramesToProcess = static_cast<double>(frames_);
        task.numFramesInSourceFile = static_cast<double>(frames_);
        task.maxFramesToWrite = static_cast<double>(frames_);
        task.sourceSampleRate = source_.info().samplerate;
        task.destinationSampleRate = source_.info().samplerate;
        task.numSourceChannels = channels_;
        task.numDestinationChannels = channels_;
        task.hostOwned = this;
    }
    VstOfflineTask& source = tasks_[0];
    source.sizeInputBuffer = options_.blockSize;
    source.inputBuffer = inputPointers_.data();
    VstOfflineTask& output = tasks_[outputTask_];
    output.sizeOutputBuffer = options_.blockSize;
    output.outputBuffer = outputPointers_.data();
    if (newFile) output.flags |= kVstOfflineNewFile;
    const auto taskCount = static_cast<VstIntPtr>(tasks_.size());

    // The source is decoded on a thread of its own, two frames ahead of the effect's reads; it
    // stops before the effect is closed, on every path.
    ReadAhead readAhead(source_, 0, frames_, options_.blockSize, readAheadBlocks(p.frameLength, options_.blockSize));
    readAhead_ = &readAhead;
    struct Unset {
        ReadAhead*& readAhead;
        ~Unset() { readAhead = nullptr; }
    } unset{readAhead_};

    if (effect.dispatch(effOfflinePrepare, 0, taskCount, tasks_.data()) == 0) {
        throw FileError(input + ": the plug-in could not prepare the job");
    }
    reportProgress();
    const VstIntPtr done = effect.dispatch(effOfflineRun, 0, taskCount, tasks_.data());
    if (!failure_.empty()) throw FileError(failure_);
    if (done == 0) {
        // The effect may say why in the source task's text field; it is read only within the field.
        const char* text = tasks_[0].outputText;
        const std::string reason(text, strnlen(text, sizeof tasks_[0].outputText));
        // Hushmark's frames take memory in proportion to their segments (frame length / (segment
        // length - overlap)) and length, once for each frame in flight.
        const bool memory = reason.find("not enough memory") != std::string::npos;
        throw FileError(input + ": the plug-in could not process the file" +
                        (reason.empty() ? std::string(" (it reported a failure)") : ": " + reason) +
                        (memory ? "; fewer --threads, a shorter --frame-length or --segment-length, or a smaller "
                                  "--segment-overlap need less"
                                : ""));
    }
    if (writer_ != nullptr) writer_->finish();
    if (options_.afterRun) options_.afterRun(effect);
    fraction_ = 1.0;
    reportProgress();
}

}  // namespace hushmark::cli
