/*
 * Builds a result in a temporary file and hands it to its target only at commit(). The constructor
 * chooses between two paths: a regular target gets a named temporary file in its own folder, while
 * a stream target gets an unnamed one and an open descriptor in stream_. The data goes in through
 * fd(), and takeAttributesOf() or holdCopyOf() work on that same descriptor, so they belong before
 * commit(), which renames the file or copies it out. The destructor reads committed_, temporary_
 * and slot_ to know what is left to clean up.
 */
#include "cli/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cli/interruption.h"
#include "cli/sound_file.h"
#include "cli/stream_input.h"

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

// "out/x.wav" gives "out", "/x.wav" gives "/" and "x.wav" gives ".", so the answer is never empty
// and can be passed to stat() or open() as it is.
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The constructor turns character devices and pipes into stream targets before it asks, so what it
// refuses through here are folders, block devices, sockets and the like.
std::string notReplaceable(mode_t mode) {
    if (S_ISREG(mode)) return "";
    const char* what = S_ISDIR(mode)                    ? "is a folder"
                       : S_ISFIFO(mode)                 ? "is a pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "is a device"
                                                        : "is not a regular file";
    return std::string(what) + "; only regular files are replaced by a result (-o - writes to standard output)";
}

std::string temporaryName(const std::string& name, std::size_t longest) {
    static const std::string kSuffix = ".hushmark-XXXXXX";
    std::string kept = name;
    // The 1 is the leading dot and the suffix takes 16 bytes: with a limit of 255, a name of up to
    // 238 bytes stays whole, and one of 240 is cut to 238 or a little less.
    if (1 + kept.size() + kSuffix.size() > longest) {
        std::size_t n = longest > 1 + kSuffix.size() ? longest - 1 - kSuffix.size() : 0;
        // Not through the middle of a UTF-8 character: back up over continuation bytes.
        while (n > 0 && n < kept.size() && (static_cast<unsigned char>(kept[n]) & 0xC0) == 0x80) --n;
        kept.resize(std::min(n, kept.size()));
    }
    return "." + kept + kSuffix;
}

bool isStreamTarget(const std::string& target) {
    if (target == "-") return true;
    struct stat status {};
    // stat() follows symbolic links, so a link is judged by what it leads to. A name that does not
    // exist yet is no stream and takes the path of a regular file.
    return ::stat(target.c_str(), &status) == 0 && (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode));
}

namespace {

// A device or pipe opened for writing. A FIFO that nothing reads is refused rather than waited on
// (the open would block until a reader came, past any signal).
int openStream(const std::string& target) {
    // O_NONBLOCK makes the open of a FIFO without a reader fail at once with ENXIO. It is cleared
    // again after the open, so that writes wait for a slow reader instead of failing with EAGAIN.
    // O_NOCTTY keeps a terminal named as target from becoming the controlling one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENXIO) {
        throw FileError(quoted(target) + ": is a pipe that nothing reads; only regular files are replaced by a result, "
                        "and a pipe is written into only while a program reads it");
    }
    if (fd < 0) throw FileError(quoted(target) + ": cannot be opened for writing: " + std::strerror(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

PendingFile::PendingFile(std::string target, mode_t mode) : target_(std::move(target)) {
    if (isStreamTarget(target_)) {
        // The file is made whole (libsndfile seeks back to finish its headers) in a temporary
        // file without a name, then copied out.
        if (target_ == "-" && standardOutputWasClosed()) {
            throw FileError("standard output is closed: the result has nowhere to go");
        }
        // From here on stream_ >= 0 marks a stream target; temporary_ stays empty and slot_ stays
        // -1, since there is no name to remove.
        stream_ = target_ == "-" ? STDOUT_FILENO : openStream(target_);
        fd_ = anonymousTemporaryFile(target_ == "-" ? std::string("standard output") : target_);
        return;
    }
    const std::string folder = folderOf(target_);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        if (errno == ENOENT) throw FileError(quoted(target_) + ": the output folder " + quoted(folder) + " does not exist");
        throw FileError(quoted(target_) + ": cannot use the output folder " + quoted(folder) + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        throw FileError(quoted(target_) + ": " + quoted(folder) + " is not a folder");
    }
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // A device node, a FIFO or a folder is never replaced by a file: as root, -o /dev/null
        // would otherwise replace the system's null device.
        throw FileError(quoted(target_) + ": " + notReplaceable(existing.st_mode));
    }
    // pathconf() gives -1 when there is no fixed limit or it cannot tell; 255 bytes is then
    // assumed.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::string pattern = (folder == "/" ? std::string("/") : folder + "/") +
                                temporaryName(nameOf(target_), limit > 0 ? static_cast<std::size_t>(limit) : 255);
    // mkostemp() writes the chosen characters over the XXXXXX in place, so it needs a writable
    // buffer ending in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The file is created with mode 0600; the requested bits are set through the descriptor
    // afterwards, where the umask has no say.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        // Kept at once, because building the message may itself change errno.
        const int error = errno;
        if (error == EACCES || error == EROFS || error == EPERM) {
            throw FileError(quoted(target_) + ": cannot write into the folder " + quoted(folder) + " (" +
                            std::strerror(error) + ")");
        }
        throw FileError(quoted(target_) + ": cannot create a temporary file in " + quoted(folder) + ": " +
                        std::strerror(error));
    }
    temporary_ = name.data();
    slot_ = registerTemporaryFile(temporary_.c_str());
    ::fchmod(fd_, mode);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    // Standard output belongs to the process and stays open; only a device or pipe opened here is
    // closed.
    if (stream_ > STDERR_FILENO) ::close(stream_);
    // After a commit the temporary name is gone or no longer this object's, so it is left alone.
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
    releaseTemporaryFile(slot_);
}

namespace {

// Copies everything from `from`'s position on to `to`, again after a signal and for the rest of
// a short write. The messages start with `readFailure` or `writeFailure`, then the system's reason.
void copyAll(int from, int to, const std::string& readFailure, const std::string& writeFailure) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(readFailure + std::strerror(errno));
        }
        // A pipe may take less than it is offered: if 65536 of 1048576 bytes go out, the next
        // round offers the remaining 983040 from where the last one stopped.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(to, buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(writeFailure + std::strerror(errno));
            }
            put += n;
        }
    }
}

}  // namespace

std::string PendingFile::shownTarget() const { return target_ == "-" ? std::string("standard output") : quoted(target_); }

void PendingFile::copyToStream() const {
    const std::string shown = shownTarget() + ": ";
    // Writing the result left the position elsewhere in the file, and copyAll() reads from the
    // current position.
    if (::lseek(fd_, 0, SEEK_SET) != 0) throw FileError(shown + std::strerror(errno));
    copyAll(fd_, stream_, shown + "reading the result back failed: ", shown);
}

void PendingFile::holdCopyOf(const std::string& path, const std::string& name) {
    // Opened before the temporary file is emptied, so a source that cannot be opened leaves the
    // held data as it was.
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw FileError(quoted(name) + ": cannot be read again: " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    const std::string shown = shownTarget();
    // Both steps are needed: without the truncation a longer earlier result would leave its tail
    // behind, and without the seek the copy would start after a gap of zeros.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        throw FileError(shown + ": cannot be written: " + std::strerror(errno));
    }
    copyAll(in, fd_, quoted(name) + ": reading failed: ", shown + ": writing failed (is the disk full?): ");
}

std::vector<std::string> PendingFile::takeAttributesOf(const std::string& original) {
    std::vector<std::string> lost;
    struct stat status {};
    if (::stat(original.c_str(), &status) != 0) return lost;
    // Owner and group first: a change of owner clears the set-user-ID and set-group-ID bits.
    if (::fchown(fd_, status.st_uid, status.st_gid) != 0) {
        // Not root: the group may still be one of the user's own.
        if (::fchown(fd_, static_cast<uid_t>(-1), status.st_gid) != 0) lost.emplace_back("its group");
        // The owner is reported only if it really differs: a user replacing a file of their own
        // may lose just the group.
        struct stat mine {};
        if (::fstat(fd_, &mine) == 0 && mine.st_uid != status.st_uid) lost.emplace_back("its owner");
    }
    // The mask drops the file type and keeps the permission, set-ID and sticky bits.
    if (::fchmod(fd_, status.st_mode & 07777) != 0) lost.emplace_back("its permissions");

    const ssize_t size = ::listxattr(original.c_str(), nullptr, 0);
    // Also the way out on file systems without extended attributes, where the call fails.
    if (size <= 0) return lost;
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = ::listxattr(original.c_str(), names.data(), names.size());
    // The list is names laid end to end, each closed by a null byte: for "user.a" and "user.b" it
    // holds 14 bytes, and `at` goes 0, 7, 14 and stops.
    for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got); at += std::strlen(names.data() + at) + 1) {
        const char* attribute = names.data() + at;
        const ssize_t length = ::getxattr(original.c_str(), attribute, nullptr, 0);
        std::vector<char> value(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
        // Comparing with the first length catches a value that changed size between the two calls.
        // A failure costs this attribute alone; the loop goes on to the next.
        if (length < 0 || ::getxattr(original.c_str(), attribute, value.data(), value.size()) != length ||
            ::fsetxattr(fd_, attribute, value.data(), value.size(), 0) != 0) {
            lost.push_back(std::string("its extended attribute ") + attribute);
        }
    }
    return lost;
}

void PendingFile::commit(bool replaceExisting) {
    // Nothing is renamed for a stream, so `replaceExisting` plays no part here.
    if (stream_ >= 0) {
        copyToStream();
        committed_ = true;
        return;
    }
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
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
            // The link gave the file a second name, so only the temporary one goes. If the link
            // failed, the temporary file stays for the destructor to remove.
            if (error == 0) ::unlink(temporary_.c_str());
        }
        if (error == EEXIST) {
            throw FileError(quoted(target_) + ": already exists (use --force to replace it)");
        }
        if (error != 0) {
            throw FileError(quoted(target_) + ": cannot put the result in place: " + std::strerror(error));
        }
    }
    // Set only after every step that can throw for a regular target, so a failed commit still has
    // its temporary file removed.
    committed_ = true;
    // The exchange leaves -1 behind, so the destructor does not release a slot that may by then
    // serve another file.
    releaseTemporaryFile(std::exchange(slot_, -1));
    syncFolder(folderOf(target_));
}

}  // namespace hushmark::cli
