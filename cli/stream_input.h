// SpooledInput: an input that cannot be read twice or sought in (standard input as a pipe, a
// FIFO), copied whole into a temporary file that is unlinked at once: it takes no name in any
// folder, so nothing of it can be left behind, and it is gone when the descriptor closes. It is
// read again through /proc/self/fd, which reopens the same file.
//
// A FIFO is opened without blocking and then waited on with poll(): a FIFO that nobody writes to
// keeps the program waiting as `cat` would, but Ctrl-C and SIGTERM end the wait.
#pragma once

#include <string>

namespace hushmark::cli {

class SpooledInput {
public:
    // `name` is what the user typed ("-" for standard input). Throws FileError naming it when
    // the stream cannot be read or the copy cannot be written.
    explicit SpooledInput(const std::string& name);
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;
    ~SpooledInput();

    // A path that opens the copy.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Whether `name` is to be read as a stream: "-", or a FIFO.
bool readAsStream(const std::string& name);

// A temporary file without a name, in $TMPDIR (or /tmp), open for reading and writing. Throws
// FileError, naming `forWhat`, when none can be made.
int anonymousTemporaryFile(const std::string& forWhat);

}  // namespace hushmark::cli
