#include "plugin/spill_file.h"

#include <algorithm>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#endif

namespace hushmark {

SpillFile::~SpillFile() { close(); }

#ifdef _WIN32

void SpillFile::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

SpillFile::SpillFile(SpillFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), failed_(other.failed_) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        failed_ = other.failed_;
    }
    return *this;
}

bool SpillFile::open() {
    if (handle_ != nullptr) return true;
    if (failed_) return false;
    failed_ = true;
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return false;
    wchar_t path[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"zel", 0, path) == 0) return false;
    // Deleted when the last handle closes, the process's end included; kept in the cache where
    // memory allows (FILE_ATTRIBUTE_TEMPORARY); shared with no other opener.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(path);
        return false;
    }
    handle_ = file;
    failed_ = false;
    return true;
}

namespace {

// Reads or writes `bytes` at `offset` of a handle opened without FILE_FLAG_OVERLAPPED: the
// OVERLAPPED record only carries the position, and the call completes before it returns.
template <typename Transfer>
bool transferAt(void* handle, std::int64_t offset, std::size_t bytes, Transfer transfer) {
    std::size_t done = 0;
    while (done < bytes) {
        const std::int64_t position = offset + static_cast<std::int64_t>(done);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(position) >> 32);
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes - done, 1u << 30));
        DWORD moved = 0;
        if (!transfer(static_cast<HANDLE>(handle), done, step, &moved, &where) || moved == 0) return false;
        done += moved;
    }
    return true;
}

}  // namespace

bool SpillFile::write(std::int64_t offset, const float* samples, std::size_t count) {
    if (!open()) return false;
    const auto* bytes = reinterpret_cast<const char*>(samples);
    return transferAt(handle_, offset, count * sizeof(float),
                      [bytes](HANDLE h, std::size_t done, DWORD step, DWORD* moved, OVERLAPPED* where) {
                          return WriteFile(h, bytes + done, step, moved, where) != 0;
                      });
}

bool SpillFile::read(std::int64_t offset, float* samples, std::size_t count) const {
    if (handle_ == nullptr) return false;
    auto* bytes = reinterpret_cast<char*>(samples);
    return transferAt(handle_, offset, count * sizeof(float),
                      [bytes](HANDLE h, std::size_t done, DWORD step, DWORD* moved, OVERLAPPED* where) {
                          return ReadFile(h, bytes + done, step, moved, where) != 0;
                      });
}

void SpillFile::release() {
    if (handle_ == nullptr) return;
    LARGE_INTEGER start{};
    if (SetFilePointerEx(static_cast<HANDLE>(handle_), start, nullptr, FILE_BEGIN) != 0) {
        SetEndOfFile(static_cast<HANDLE>(handle_));
    }
}

#else

void SpillFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

SpillFile::SpillFile(SpillFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), failed_(other.failed_) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        failed_ = other.failed_;
    }
    return *this;
}

bool SpillFile::open() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    failed_ = true;
    const char* folder = std::getenv("TMPDIR");
    std::string dir = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
#ifdef O_TMPFILE
    // A file that never has a name, where the file system allows it.
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
#endif
    if (fd_ < 0) {
        // Else a fresh name (mkstemp makes it for this process alone), removed at once.
        std::string name = dir + "/hushmark-spill-XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return false;
        ::unlink(name.c_str());
    }
    failed_ = false;
    return true;
}

namespace {

// Moves `total` bytes at `offset` with pread or pwrite, again after a signal and for the rest of
// a short transfer; false when the call fails or reaches the file's end.
template <typename Transfer>
bool transferAll(std::int64_t offset, std::size_t total, Transfer transfer) {
    std::size_t done = 0;
    while (done < total) {
        const ssize_t n = transfer(done, total - done, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool SpillFile::write(std::int64_t offset, const float* samples, std::size_t count) {
    if (!open()) return false;
    const auto* bytes = reinterpret_cast<const char*>(samples);
    return transferAll(offset, count * sizeof(float), [this, bytes](std::size_t done, std::size_t n, off_t at) {
        return ::pwrite(fd_, bytes + done, n, at);
    });
}

bool SpillFile::read(std::int64_t offset, float* samples, std::size_t count) const {
    if (fd_ < 0) return false;
    auto* bytes = reinterpret_cast<char*>(samples);
    return transferAll(offset, count * sizeof(float), [this, bytes](std::size_t done, std::size_t n, off_t at) {
        return ::pread(fd_, bytes + done, n, at);
    });
}

void SpillFile::release() {
    // Where that fails the space stays taken until the file closes; the next writes reuse it.
    if (fd_ >= 0 && ::ftruncate(fd_, 0) != 0) return;
}

#endif

}  // namespace hushmark
