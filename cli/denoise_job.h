// One file's job: from the input to the output (and residual) in place, or nothing changed.
//
// The job opens the input, checks the destination (folder, existing file, the input itself),
// writes the result through PendingFile, runs the effect through an OfflineSession, and puts the
// result in place only when the run succeeded and every write was complete.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/offline_session.h"
#include "cli/plugin_library.h"

namespace hushmark::cli {

struct JobPlan {
    std::string input;
    std::string output;                  // for in-place: the input itself
    std::optional<std::string> residual;
    bool inPlace = false;
    bool force = false;
    bool floatOutput = false;
    EffectParameters parameters;
    bool autoThreshold = false;          // choose parameters.detectionThreshold from an analysing pass
    bool autoAsked = false;              // asked for by name: a plug-in that cannot analyse fails the file
                                         // (otherwise the run goes on at parameters.detectionThreshold)
    mode_t newFileMode = 0644;           // permission bits for a new file (umask applied)
    std::optional<long> failReadAt;      // test hook, see OfflineSession
};

struct JobResult {
    bool ok = false;
    std::string summary;                 // the one-line summary, or the error
    std::vector<int> unchangedChannels;  // 1-based channels that came out exactly as they went in
    sf_count_t frames = 0;
    float threshold = 0.0f;              // the detection threshold the run used
    bool thresholdChosen = false;        // chosen by the automatic rule
};

// Never throws: every failure becomes a JobResult with ok false and a message naming the file.
JobResult runJob(const PluginLibrary& library, const JobPlan& plan, const std::function<void(double)>& progress);

}  // namespace hushmark::cli
