// PendingFile: the way every result reaches its place without ever being half-written.
//
// The data goes to a temporary file created exclusively in the target's own folder (so that the
// final rename stays within one file system and is atomic). Only commit() puts it in place, after
// the data has been flushed to disk; until then, and on every failure path, the destructor removes
// the temporary file and the target is exactly as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hushmark::cli {

class PendingFile {
public:
    // Creates "<folder of target>/.<name of target>.hushmark-XXXXXX" with the given permission bits
    // (the name shortened where it would pass the file system's limit on a name). Throws
    // FileError when the folder does not exist or cannot be written, or the target exists and is
    // not a regular file. A stream target (isStreamTarget: standard output, a device, a pipe) is
    // opened here; the data goes to a temporary file without a name, and commit() copies it out.
    PendingFile(std::string target, mode_t mode);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    // The target as messages name it: "standard output" for "-", else the name quoted.
    std::string shownTarget() const;
    const std::string& temporary() const { return temporary_; }

    // For a file replaced in place: gives the temporary file the original's owner and group
    // (where the user may), permission bits and extended attributes (ACLs and security labels
    // among them). Returns what could not be kept, for a warning.
    std::vector<std::string> takeAttributesOf(const std::string& original);

    // Replaces what the temporary file holds by the bytes of the file at `path` (`name` for
    // messages): the result of a file in which nothing changed, in its own format.
    void holdCopyOf(const std::string& path, const std::string& name);

    // Flushes the data to disk and renames the temporary file to the target. Without
    // `replaceExisting` an existing target is never replaced, even one that appeared during the run.
    void commit(bool replaceExisting);

private:
    void copyToStream() const;

    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    int stream_ = -1;  // where a stream target's data goes: standard output, or the device or pipe opened
    int slot_ = -1;  // in the table of files to remove on a second signal
    bool committed_ = false;
};

// The name of a temporary file for `name`: ".<name>.hushmark-XXXXXX", the name cut short (at
// a character boundary) where the whole would exceed `longest` bytes.
std::string temporaryName(const std::string& name, std::size_t longest);

// Why a file of this mode is never replaced by a result ("is a device", "is a pipe", ...), or ""
// for a regular file.
std::string notReplaceable(mode_t mode);

// Whether a result for `target` is written into it as into standard output, which "-" names:
// a character device (/dev/null, a terminal) or a pipe (/dev/stdout in a pipeline, >(cmd), a
// FIFO). Such a target is never replaced, and its type is the input's or --type's.
bool isStreamTarget(const std::string& target);

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);
// The last component of a path.
std::string nameOf(const std::string& path);

}  // namespace hushmark::cli
