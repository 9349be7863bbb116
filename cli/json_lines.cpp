#include "cli/json_lines.h"

#include <cmath>
#include <utility>
#include <nlohmann/json.hpp>

namespace hushmark::cli {

namespace {

using nlohmann::json;

json finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

const char* statusName(JobStatus status) {
    switch (status) {
    case JobStatus::cleaned: return "cleaned";
    case JobStatus::unchanged: return "unchanged";
    case JobStatus::failed: return "failed";
    }
    // Reached only by a value outside the enumeration, which then reads as a failure.
    return "failed";
}

json orNull(bool known, json value) { return known ? std::move(value) : json(nullptr); }

json channelFigures(const JobResult& r) {
    json channels = json::array();
    for (const ChannelOutcome& c : r.channels) {
        json ch;
        ch["name"] = c.name;
        ch["changed"] = c.changed;
        ch["no_noise_found"] = c.noNoiseFound;
        ch["silent"] = c.silent;
        ch["silent_pauses"] = c.silentPauses;
        ch["clipped_samples"] = r.clipCounted ? json(c.clippedSamples) : json(nullptr);
        ch["analysis"] = c.figures.has_value();
        if (c.figures) {
            const ChannelFigures& f = *c.figures;
            ch["noise_share"] = finite(f.noiseShare);
            ch["noise_samples"] = f.noiseSamples;
            ch["noise_before_dbfs"] = finite(f.noiseBeforeDb);
            ch["noise_after_dbfs"] = finite(f.noiseAfterDb);
            ch["noise_change_db"] = finite(f.noiseChangeDb);
            ch["other_before_dbfs"] = finite(f.otherBeforeDb);
            ch["other_after_dbfs"] = finite(f.otherAfterDb);
            ch["other_change_db"] = finite(f.otherChangeDb);
            ch["frames"] = f.frameCount;
            ch["frames_waited"] = f.waitedFrames;
            ch["frames_never_cleaned"] = f.uncleanedFrames;
        }
        channels.push_back(std::move(ch));
    }
    return channels;
}

}  // namespace

std::string jsonLine(const JobPlan& plan, const JobResult& r) {
    json line;
    line["input"] = plan.input;
    if (plan.dryRun) line["output"] = nullptr;
    else line["output"] = plan.inPlace ? plan.input : plan.output;
    if (plan.residual && !plan.dryRun) line["residual"] = *plan.residual;
    line["dry_run"] = plan.dryRun;
    line["status"] = statusName(r.status);
    line["reason"] = r.reason.empty() ? json(nullptr) : json(r.reason);
    // A file that failed has no threshold of its own to show (it may have failed before one was chosen).
    line["threshold_db"] = r.ok ? finite(r.threshold) : json(nullptr);
    line["threshold_auto"] = r.ok ? json(r.thresholdChosen) : json(nullptr);  // chosen by --threshold auto
    line["wall_seconds"] = r.wallSeconds;
    // Every line has the same keys. One of a file that failed gives what was read before it failed
    // (the input's header; the result's format once it was chosen) and null for the rest.
    line["duration_seconds"] =
        orNull(r.inputRead, r.sampleRate > 0 ? static_cast<double>(r.frames) / r.sampleRate : 0.0);
    line["frames"] = orNull(r.inputRead, r.frames);
    line["rate"] = orNull(r.inputRead, r.sampleRate);
    line["channels"] = orNull(r.inputRead, r.channelCount);
    line["format"] = orNull(!r.format.empty(), r.format);
    line["clipped_samples"] = orNull(r.ok && r.clipCounted, r.clippedSamples);
    line["channel_figures"] = orNull(r.ok, channelFigures(r));
    if (!r.warnings.empty()) line["warnings"] = r.warnings;
    // Invalid UTF-8 in a file name is replaced rather than thrown over.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace hushmark::cli
