// The three commands of `hushmark`; each returns the program's exit status.
#pragma once

#include "cli/command_line.h"

namespace hushmark::cli {

// 0 when every file succeeded, 1 when any failed (the others still run).
int runDenoise(const DenoiseOptions& options);
// 0 when the plug-in could be loaded and described, 1 otherwise.
int runInfo(const InfoOptions& options);
// 0 when the example and its cleaned version were written, 1 otherwise.
int runDemo(const DemoOptions& options);

}  // namespace hushmark::cli
