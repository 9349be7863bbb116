/*
 * Writes a result into a temporary file beside its target and puts it in place under the real name
 * only when it is complete. The constructor checks the folder and creates the temporary file; the
 * caller writes through the descriptor, then calls commit(), which syncs, renames and marks the
 * object as committed. The destructor reads that mark to decide whether the temporary file must
 * still be removed. Failures in either step are thrown as FileError naming the target.
 */
#include "cli/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);  // makes the rename itself durable; a failure here loses nothing already in place
        ::close(fd);
    }
}

}  // namespace

// "a/b/x.wav" gives "a/b", and "/x.wav" gives "/" rather than an empty string, which would name no
// folder at all.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives "", since nothing follows the last one.
std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PendingFile::PendingFile(std::string target, mode_t mode) : target_(std::move(target)) {
    const std::string folder = folderOf(target_);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) throw FileError(quoted(target_) + ": the output folder " + quoted(folder) + " does not exist");
        throw FileError(quoted(target_) + ": cannot use the output folder " + quoted(folder) + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw FileError(quoted(target_) + ": " + quoted(folder) + " is not a folder");
    }
    // The root folder is joined without a second slash; "out/x.wav" becomes
    // "out/.x.wav.hushmark-XXXXXX".
    std::string pattern = (folder == "/" ? std::string("/") : folder + "/") + "." + nameOf(target_) + ".hushmark-XXXXXX";
    // mkostemp writes the chosen characters over the six X's, so it needs a writable,
    // zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        // errno is copied first because building the message may itself change it.
        const int error = errno;
        if (error == EACCES || error == EROFS || error == EPERM) {
            throw FileError(quoted(target_) + ": cannot write into the folder " + quoted(folder) + " (" +
                            std::strerror(error) + ")");
        }
        throw FileError(quoted(target_) + ": cannot create a temporary file in " + quoted(folder) + ": " +
                        std::strerror(error));
    }
    // Set only once the file exists, so the destructor never unlinks a name that was not created
    // here.
    temporary_ = name.data();
    ::fchmod(fd_, mode);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void PendingFile::commit(bool replaceExisting) {
    // The sync must come before the rename, or a crash could leave the target's name on incomplete
    // data. It covers only what has reached the descriptor; a writer's own buffers have to be
    // flushed before commit() is called.
    if (::fsync(fd_) != 0) {
        throw FileError(quoted(target_) + ": writing to disk failed: " + std::strerror(errno));
    }
    if (replaceExisting) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            throw FileError(quoted(target_) + ": cannot put the result in place: " + std::strerror(errno));
        }
    } else if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the no-replace rename: a hard link fails just the same on an
            // existing name, and the temporary name is removed afterwards.
            error = ::link(temporary_.c_str(), target_.c_str()) == 0 ? 0 : errno;
            if (error == 0) ::unlink(temporary_.c_str());
        }
        // Both the rename and the hard link report a taken name as EEXIST, so one check serves the
        // two ways.
        if (error == EEXIST) {
            throw FileError(quoted(target_) + ": already exists (use --force to replace it)");
        }
        if (error != 0) {
            throw FileError(quoted(target_) + ": cannot put the result in place: " + std::strerror(error));
        }
    }
    // From here the data belongs to the target, and the destructor only closes the descriptor.
    committed_ = true;
    syncFolder(folderOf(target_));
}

}  // namespace hushmark::cli
