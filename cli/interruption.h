// Ctrl-C (SIGINT), SIGTERM and SIGHUP end the program cleanly: the first one asks every running
// job to stop (its next read or write answers failure, so the effect ends its run, and the job
// removes its temporary files), jobs not yet started are skipped, and the program exits with
// 128 + the signal's number. A second signal ends the program at once, after removing every
// temporary file still registered here (unlink is one of the calls a signal handler may make).
//
// SIGPIPE is ignored: a reader that goes away makes writes to standard output fail (and the job
// that writes there fail cleanly) instead of killing the program with its temporary files.
#pragma once

namespace hushmark::cli {

void installInterruptionHandlers();
// The signal received, or 0.
int interruption();

// A temporary file to remove should the program be ended by a second signal. Returns a slot to
// release once the file is gone or in place, or -1 when the table is full (the file is then
// only removed by its owner).
int registerTemporaryFile(const char* path);
void releaseTemporaryFile(int slot);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where they were closed), so that no
// file the program opens takes their number and receives what is meant for standard output.
void reserveStandardDescriptors();
// Whether standard output was closed when the program started (a result for it has nowhere to go).
bool standardOutputWasClosed();

}  // namespace hushmark::cli
