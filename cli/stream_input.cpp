/*
 * Turns an input that can be read only once into a copy that can be sought in. The SpooledInput
 * constructor opens the named stream, takes a descriptor from anonymousTemporaryFile, then loops
 * over poll, read and write until the stream ends or interruption() reports a signal. The object
 * owns the copy's descriptor and its path works only while that stays open, so it must outlive
 * whatever opens the path. Failures surface as FileError.
 */
#include "cli/stream_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/interruption.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

std::string shown(const std::string& name) { return name == "-" ? "standard input" : "'" + name + "'"; }

}  // namespace

bool readAsStream(const std::string& name) {
    if (name == "-") return true;
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

int anonymousTemporaryFile(const std::string& forWhat) {
    const char* folder = std::getenv("TMPDIR");
    const bool fromEnvironment = folder != nullptr && *folder != '\0';
    const std::string dir = fromEnvironment ? folder : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked as soon as it is made.
        std::string pattern = dir + "/.hushmark-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) {
        const int error = errno;
        // The folder may be one the user never typed here: say where it comes from.
        throw FileError(forWhat + ": cannot make a temporary file in '" + dir + "'" +
                        (fromEnvironment ? " (the folder TMPDIR names)" : "") + ": " + std::strerror(error));
    }
    return fd;
}

SpooledInput::SpooledInput(const std::string& name) {
    int in = STDIN_FILENO;
    if (name != "-") {
        in = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) throw FileError(shown(name) + ": cannot open: " + std::strerror(errno));
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    }
    // Closes the stream on each way out, also when anonymousTemporaryFile throws; standard input
    // stays open. fd_ is closed by hand before the throws below, because a constructor that throws
    // never gets its own destructor run.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } closer{in};
    fd_ = anonymousTemporaryFile(shown(name));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Wait for data or the writer's end; a signal ends the wait.
        pollfd wanted{in, POLLIN, 0};
        if (::poll(&wanted, 1, -1) < 0) {
            if (errno == EINTR && interruption() == 0) continue;
            ::close(fd_);
            throw FileError(shown(name) + (errno == EINTR ? ": interrupted" : ": cannot read: " + std::string(std::strerror(errno))));
        }
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        // The copy's offset tells how much has come: once it is above 0, an empty read is the real
        // end.
        if (got == 0) {
            // A FIFO that no writer has opened yet reads as empty too: wait for one.
            if (name != "-" && ::lseek(fd_, 0, SEEK_CUR) == 0 && !(wanted.revents & POLLHUP)) {
                ::usleep(10000);
                if (interruption() == 0) continue;
            }
            break;
        }
        if (got < 0) {
            if (errno == EINTR && interruption() == 0) continue;
            ::close(fd_);
            throw FileError(shown(name) + ": cannot read: " + std::strerror(errno));
        }
        // write may take fewer bytes than offered: if 600 of 1000 are taken, the next round offers
        // the last 400.
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(fd_, buffer.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                ::close(fd_);
                throw FileError(shown(name) + ": cannot keep a copy of the stream: " + std::strerror(error));
            }
            put += n;
        }
    }
    if (interruption() != 0) {
        ::close(fd_);
        throw FileError(shown(name) + ": interrupted");
    }
    // Opening this path gives a new offset at 0, so fd_, left at the end of the copy, needs no
    // rewind.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

SpooledInput::~SpooledInput() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace hushmark::cli
