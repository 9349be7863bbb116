// PendingFile: the way every result reaches its place without ever being half-written.
//
// The data goes to a temporary file created exclusively in the target's own folder (so that the
// final rename stays within one file system and is atomic). Only commit() puts it in place, after
// the data has been flushed to disk; until then, and on every failure path, the destructor removes
// the temporary file and the target is exactly as it was.
#pragma once

#include <sys/types.h>

#include <string>

namespace hushmark::cli {

class PendingFile {
public:
    // Creates "<folder of target>/.<name of target>.hushmark-XXXXXX" with the given permission bits.
    // Throws FileError when the folder does not exist or cannot be written.
    PendingFile(std::string target, mode_t mode);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }

    // Flushes the data to disk and renames the temporary file to the target. Without
    // `replaceExisting` an existing target is never replaced, even one that appeared during the run.
    void commit(bool replaceExisting);

private:
    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);
// The last component of a path.
std::string nameOf(const std::string& path);

}  // namespace hushmark::cli
