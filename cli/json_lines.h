// `--json`: one JSON object per file on standard output, one line each (JSON Lines), written with
// nlohmann::json so that every name and message is escaped as JSON requires. Figures that are not
// finite numbers (the noise level of a channel in which no noise was found) are null, and so is
// what a file that failed never got to (its rate, when it could not be opened).
#pragma once

#include <string>

#include "cli/denoise_job.h"

namespace hushmark::cli {

// The line for one file, without the newline.
std::string jsonLine(const JobPlan& plan, const JobResult& result);

}  // namespace hushmark::cli
