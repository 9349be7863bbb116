// MemoryFile: a file in memory that libsndfile reads and writes through its virtual I/O, for the
// short trial files that tell what a format keeps and what an encoder setting gives.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace hushmark::cli {

class MemoryFile {
public:
    // Opens the memory for libsndfile; the result is closed by the caller (sf_close) before the
    // MemoryFile goes. `info` as for sf_open. Null on failure.
    SNDFILE* open(int mode, SF_INFO& info) {
        position_ = 0;
        return sf_open_virtual(&io_, mode, &info, this);
    }
    const std::vector<char>& bytes() const { return data_; }

private:
    static MemoryFile& of(void* user) { return *static_cast<MemoryFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).data_.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        MemoryFile& f = of(user);
        const sf_count_t base = whence == SEEK_CUR ? f.position_ : whence == SEEK_END ? length(user) : 0;
        f.position_ = std::max<sf_count_t>(0, base + offset);
        return f.position_;
    }
    static sf_count_t read(void* to, sf_count_t count, void* user) {
        MemoryFile& f = of(user);
        const sf_count_t n = std::clamp<sf_count_t>(length(user) - f.position_, 0, count);
        std::memcpy(to, f.data_.data() + f.position_, static_cast<std::size_t>(n));
        f.position_ += n;
        return n;
    }
    static sf_count_t write(const void* from, sf_count_t count, void* user) {
        MemoryFile& f = of(user);
        const auto end = static_cast<std::size_t>(f.position_ + count);
        if (end > f.data_.size()) f.data_.resize(end);
        std::memcpy(f.data_.data() + f.position_, from, static_cast<std::size_t>(count));
        f.position_ += count;
        return count;
    }
    static sf_count_t tell(void* user) { return of(user).position_; }

    SF_VIRTUAL_IO io_{length, seek, read, write, tell};
    std::vector<char> data_;
    sf_count_t position_ = 0;
};

}  // namespace hushmark::cli
