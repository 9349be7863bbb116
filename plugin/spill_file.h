// SpillFile: a temporary file without a name for samples the run cannot hold in memory, written
// and read at given offsets. It is made in the system's folder for temporary files (TMPDIR or
// /tmp; on Windows the user's temporary folder), open to this process alone, and gone when it is
// closed, also when the process ends without closing it.
//
// Where no such file can be made every call answers false and the caller keeps the samples in
// memory instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hushmark {

class SpillFile {
public:
    SpillFile() = default;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    SpillFile(SpillFile&& other) noexcept;
    SpillFile& operator=(SpillFile&& other) noexcept;
    ~SpillFile();

    // Writes `count` floats at byte `offset`, making the file on the first call. False when the
    // file cannot be made or the write fails (the disk is full): nothing is then to be read there.
    bool write(std::int64_t offset, const float* samples, std::size_t count);
    // Reads `count` floats from byte `offset`, written there before. False when that fails.
    bool read(std::int64_t offset, float* samples, std::size_t count) const;
    // Gives the file's space back to the system (its length becomes 0); it stays open.
    void release();

private:
    bool open();
    void close();

#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE; null while none is open
#else
    int fd_ = -1;
#endif
    bool failed_ = false;  // making the file failed once: it is not tried again
};

}  // namespace hushmark
