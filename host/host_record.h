// HostRecord: a size-prefixed record that the host owns and hands in through a vendor call.
//
// The record's first eight bytes hold its size in bytes, set by the host. HostRecord reads those
// first and from then on reads and writes only inside [0, size), byte-wise (the host's buffer
// need not be aligned for any field). A size below the eight bytes themselves, or one that would
// run past the end of the address space, makes the record unusable: it reads nothing further and
// writes nothing.
#pragma once

#include <cstdint>
#include <cstring>

class HostRecord {
public:
    explicit HostRecord(void* ptr) : bytes_(static_cast<unsigned char*>(ptr)) {
        if (bytes_ == nullptr) return;
        std::uint64_t size = 0;
        std::memcpy(&size, bytes_, sizeof size);
        const auto room = UINTPTR_MAX - reinterpret_cast<std::uintptr_t>(bytes_);
        if (size >= sizeof size && size - 1 <= room) size_ = size;
    }

    bool usable() const { return size_ != 0; }
    // The size the host gave; 0 when the record is unusable.
    std::uint64_t size() const { return size_; }
    bool holds(std::uint64_t offset, std::uint64_t count) const {
        return usable() && offset <= size_ && count <= size_ - offset;
    }

    // Copies count bytes at offset into out, when the record holds them.
    bool read(std::uint64_t offset, void* out, std::uint64_t count) const {
        if (!holds(offset, count)) return false;
        std::memcpy(out, bytes_ + offset, static_cast<std::size_t>(count));
        return true;
    }
    // Copies count bytes to offset, when the record holds them; otherwise writes nothing.
    bool write(std::uint64_t offset, const void* data, std::uint64_t count) {
        if (!holds(offset, count)) return false;
        if (count > 0) std::memcpy(bytes_ + offset, data, static_cast<std::size_t>(count));
        return true;
    }

private:
    unsigned char* bytes_ = nullptr;
    std::uint64_t size_ = 0;
};
