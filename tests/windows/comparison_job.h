// The offline job that the Linux and the Windows builds both run, and how their outputs compare.
//
// Both programs drive the plug-in through the same in-memory host (tests/plugin/memory_host.h):
// offlineNotify, offlinePrepare and offlineRun on one stereo 48 kHz source, in new-file or in
// replace mode, with block sizes that are no powers of two and differ between reading and
// writing, so that frame ends, the 960-sample step back and the last short blocks all fall
// inside blocks. The signal travels between the two as raw planar floats.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/vendor_records.h"
#include "host/vst2_abi.h"
#include "tests/plugin/memory_host.h"

namespace hushmark_test {

// A whole audio file as planar channels of equal length.
using Channels = std::vector<std::vector<float>>;

inline constexpr int kComparisonChannels = 2;
inline constexpr double kComparisonRate = 48000.0;
inline constexpr int kComparisonReadBlock = 10000;
inline constexpr int kComparisonWriteBlock = 7000;

// Runs the job on input through entry and answers the file the effect wrote (the new file, or
// the source written over); on failure false, with the reason in error. threads: the effect's
// threads for the run (0: its own choice, the machine's cores).
inline bool runComparisonJob(VstPluginMainProc entry, const Channels& input, bool replace, Channels& output,
                             std::string& error, std::int32_t threads = 0) {
    hushmark::testing::MemoryHost host(input, kComparisonRate);
    host.readBlock = kComparisonReadBlock;
    host.writeBlock = kComparisonWriteBlock;
    host.replaceMode = replace;
    host.recordWriteSamples = false;
    if (host.create(entry) == nullptr) {
        error = "the entry made no effect";
        return false;
    }
    host.setParameter(4, replace ? 1.0f : 0.0f);
    if (threads != 0 && !host.setRunOptions(0, threads)) {
        error = "the effect did not take the thread count";
        host.close();
        return false;
    }
    const bool notified = host.notify();
    const int newFiles = host.offlineStarts.empty() ? -1 : host.offlineStarts.back().numNewAudioFiles;
    host.makeTasks();
    const bool prepared = host.prepare();
    const VstOfflineTask& out = host.outputTask();
    const bool shaped = out.numDestinationChannels == static_cast<VstInt32>(input.size()) &&
                        out.destinationSampleRate == kComparisonRate;
    const bool ran = notified && prepared && host.run();
    const std::int32_t protocolErrors = host.protocolErrors;
    output = host.output();
    host.close();
    if (!notified || newFiles != (replace ? 0 : 1)) error = "offlineNotify did not ask for the mode's new files";
    else if (!prepared || !shaped) error = "offlinePrepare did not give the output the source's rate and channels";
    else if (!ran) error = "offlineRun answered false";
    else if (protocolErrors != 0) error = "the effect read or wrote outside the file or the buffers";
    else return true;
    return false;
}

// One channel's analysis record as the effect wrote it through the vendor call.
using AnalysisRecord = std::vector<unsigned char>;

inline bool readAnalysisRecord(hushmark::testing::MemoryHost& host, int channel, AnalysisRecord& record) {
    ZelAnalysisHeader header{};
    header.size = sizeof header;
    host.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, &header);
    if (header.runState != ZEL_RUN_COMPLETED || header.requiredSize < sizeof header) return false;
    std::vector<std::uint64_t> storage(static_cast<std::size_t>((header.requiredSize + 7) / 8));
    std::memcpy(storage.data(), &header.requiredSize, sizeof header.requiredSize);
    if (host.dispatch(effVendorSpecific, ZEL_VENDOR_ANALYSIS, channel, storage.data()) != 1) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
    record.assign(bytes, bytes + header.requiredSize);
    return true;
}

// The new-file job with the margins kept; answers every channel's analysis record.
inline bool runAnalysisJob(VstPluginMainProc entry, const Channels& input, std::vector<AnalysisRecord>& records,
                           std::string& error) {
    hushmark::testing::MemoryHost host(input, kComparisonRate);
    host.readBlock = kComparisonReadBlock;
    host.writeBlock = kComparisonWriteBlock;
    host.recordWriteSamples = false;
    if (host.create(entry) == nullptr) {
        error = "the entry made no effect";
        return false;
    }
    ZelRunOptions options{sizeof(ZelRunOptions), ZEL_RUN_OPTIONS_VERSION, 0, ZEL_RUN_KEEP_MARGINS, 0};
    const bool optionsTaken = host.dispatch(effVendorSpecific, ZEL_VENDOR_RUN_OPTIONS, 0, &options) == 1;
    const bool ran = host.runJob();
    records.assign(input.size(), {});
    bool read = true;
    for (std::size_t ch = 0; ch < input.size(); ++ch) read = read && readAnalysisRecord(host, static_cast<int>(ch), records[ch]);
    host.close();
    if (!optionsTaken) error = "the run options were refused";
    else if (!ran) error = "offlineRun answered false";
    else if (!read) error = "the analysis could not be read";
    else return true;
    return false;
}

// Records one after another, each behind its size (8 bytes).
inline bool writeRecords(const std::string& path, const std::vector<AnalysisRecord>& records) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = true;
    for (const AnalysisRecord& record : records) {
        const std::uint64_t size = record.size();
        ok = ok && std::fwrite(&size, sizeof size, 1, file) == 1 &&
             std::fwrite(record.data(), 1, record.size(), file) == record.size();
    }
    return std::fclose(file) == 0 && ok;
}

inline bool readRecords(const std::string& path, std::vector<AnalysisRecord>& records) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    records.clear();
    std::uint64_t size = 0;
    bool ok = true;
    while (ok && std::fread(&size, sizeof size, 1, file) == 1) {
        if (size > (std::uint64_t{1} << 30)) ok = false;
        AnalysisRecord record(ok ? static_cast<std::size_t>(size) : 0);
        ok = ok && std::fread(record.data(), 1, record.size(), file) == record.size();
        records.push_back(std::move(record));
    }
    std::fclose(file);
    return ok;
}

struct Comparison {
    bool sameShape = false;
    double largestDifference = 0.0;
    double peak = 0.0;  // the largest magnitude of the input signal
    std::size_t channel = 0;
    std::size_t sample = 0;
    std::size_t identical = 0;
    std::size_t total = 0;
    bool changedFromInput = false;
};

inline Comparison compareChannels(const Channels& output, const Channels& reference, const Channels& input) {
    Comparison result;
    for (const auto& channel : input)
        for (float x : channel) result.peak = std::max(result.peak, static_cast<double>(std::fabs(x)));
    result.sameShape = output.size() == reference.size() && output.size() == input.size();
    for (std::size_t ch = 0; result.sameShape && ch < output.size(); ++ch)
        result.sameShape = output[ch].size() == reference[ch].size() && output[ch].size() == input[ch].size();
    if (!result.sameShape) {
        result.largestDifference = HUGE_VAL;
        return result;
    }
    for (std::size_t ch = 0; ch < output.size(); ++ch) {
        for (std::size_t i = 0; i < output[ch].size(); ++i) {
            const double difference = std::fabs(static_cast<double>(output[ch][i]) - reference[ch][i]);
            // A NaN in either output counts as the largest possible difference.
            if (!(difference <= result.largestDifference)) {
                result.largestDifference = std::isnan(difference) ? HUGE_VAL : difference;
                result.channel = ch;
                result.sample = i;
            }
            if (output[ch][i] == reference[ch][i]) ++result.identical;
            ++result.total;
            if (output[ch][i] != input[ch][i]) result.changedFromInput = true;
        }
    }
    return result;
}

// Planar float samples, channel after channel, in the machine's (little-endian) order.
inline bool writeRaw(const std::string& path, const Channels& channels) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = true;
    for (const auto& channel : channels)
        ok = ok && std::fwrite(channel.data(), sizeof(float), channel.size(), file) == channel.size();
    return std::fclose(file) == 0 && ok;
}

inline bool readRaw(const std::string& path, std::size_t channelCount, Channels& channels) {
    if (channelCount == 0) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<float> all;
    float buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, sizeof(float), 4096, file)) > 0) all.insert(all.end(), buffer, buffer + got);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    if (!ok || all.size() % channelCount != 0) return false;
    const std::size_t length = all.size() / channelCount;
    channels.assign(channelCount, {});
    for (std::size_t ch = 0; ch < channelCount; ++ch)
        channels[ch].assign(all.begin() + static_cast<std::ptrdiff_t>(ch * length),
                            all.begin() + static_cast<std::ptrdiff_t>((ch + 1) * length));
    return true;
}

}  // namespace hushmark_test
