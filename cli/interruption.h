// Ctrl-C (SIGINT), SIGTERM and SIGHUP end the program cleanly: the first one asks every running
// job to stop (its next read or write answers failure, so the effect ends its run, and the job
// removes its temporary files), jobs not yet started are skipped, and the program exits with
// 128 + the signal's number. A second signal ends the program at once.
#pragma once

namespace hushmark::cli {

void installInterruptionHandlers();
// The signal received, or 0.
int interruption();

}  // namespace hushmark::cli
