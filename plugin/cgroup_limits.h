// The memory limit and CPU quota of the control groups that hold this process, and the memory the
// system can still give it (Linux).
//
// A container (docker run --memory, Kubernetes), a systemd unit with MemoryMax or a cluster job
// (Slurm's --mem) bounds a process's memory with a cgroup, not with the machine's memory or an
// rlimit, and /proc/meminfo still shows the whole machine. Past the limit the kernel ends the
// process (the OOM killer), so whatever sizes itself by the memory reads the limit here too.
// Both cgroup versions are read: v2 (memory.max, memory.current) and v1 (memory.limit_in_bytes,
// memory.usage_in_bytes), in the process's own group and in every group above it up to the
// hierarchy's mount point, since a parent's limit binds its children as well.
//
// The plug-in reads these at the start of every run, inside the host's process: the files are
// read with the system's own calls into fixed buffers, allocating nothing and throwing nothing.
// A CPU quota likewise: a container given two CPUs' worth of time on a machine of 64 cores runs
// best with two threads, not 64 that the quota throttles in turn.
//
// Header-only, so that the hushmark program, which links no plug-in code, reads the same figures.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace hushmark {

struct CgroupMemory {
    std::uint64_t limit = 0;  // the smallest limit in bytes; 0: none found
    std::uint64_t room = 0;   // the fewest bytes left under a limit now (what its group does not use yet)
};

namespace cgroup_detail {

constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kLineBytes = 4096;

// A file read line by line through a fixed buffer. A line longer than kLineBytes - 1 is cut
// there (the rest of it skipped).
class LineReader {
public:
    explicit LineReader(const char* path) {
#if defined(__linux__)
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
#else
        (void)path;
#endif
    }
    ~LineReader() {
#if defined(__linux__)
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool opened() const { return fd_ >= 0; }

    // The next line, without its newline, in a buffer that the next call reuses; null at the end.
    const char* next() {
        std::size_t length = 0;
        bool any = false;
        for (;;) {
            if (at_ == end_ && !fill()) return any ? finish(length) : nullptr;
            any = true;
            const char c = chunk_[at_++];
            if (c == '\n') return finish(length);
            if (length + 1 < kLineBytes) line_[length++] = c;
        }
    }

private:
    bool fill() {
#if defined(__linux__)
        if (fd_ < 0) return false;
        for (;;) {
            const ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
            if (n > 0) {
                at_ = 0;
                end_ = static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0) return false;
            if (errno != EINTR) return false;
        }
#else
        return false;
#endif
    }
    const char* finish(std::size_t length) {
        line_[length] = '\0';
        return line_;
    }

    int fd_ = -1;
    char chunk_[4096];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    char line_[kLineBytes];
};

// Joins the parts into out (kPathBytes); false when they do not fit.
inline bool joined(char* out, const char* a, const char* b, const char* c = "") {
    const int n = std::snprintf(out, kPathBytes, "%s%s%s", a, b, c);
    return n >= 0 && static_cast<std::size_t>(n) < kPathBytes;
}

// A file's first word as a number of bytes; false for "max", an empty or unreadable file, or a
// number past 64 bits.
// The decimal number that starts at `at`, which moves past its digits; false where no digit
// stands there or the number does not fit 64 bits.
inline bool number(const char*& at, std::uint64_t& value) {
    if (*at < '0' || *at > '9') return false;
    value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(*at - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

inline bool readBytes(const char* path, std::uint64_t& bytes) {
    LineReader file(path);
    const char* line = file.next();
    std::uint64_t value = 0;
    if (line == nullptr || !number(line, value)) return false;
    if (*line != '\0' && *line != ' ' && *line != '\n') return false;
    bytes = value;
    return true;
}

// Whether the comma-separated list holds the controller's name.
inline bool lists(const char* list, std::size_t length, const char* controller) {
    const std::size_t name = std::strlen(controller);
    std::size_t from = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || list[i] == ',') {
            if (i - from == name && std::memcmp(list + from, controller, name) == 0) return true;
            from = i + 1;
        }
    }
    return false;
}

// The next space-separated field of a line: its start and length; false at the line's end.
inline bool field(const char*& at, const char*& start, std::size_t& length) {
    while (*at == ' ') ++at;
    if (*at == '\0') return false;
    start = at;
    while (*at != '\0' && *at != ' ') ++at;
    length = static_cast<std::size_t>(at - start);
    return true;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 for a space) decoded into out.
inline bool unescaped(const char* text, std::size_t length, char* out, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\\' && i + 3 < length && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            c = static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        }
        if (n + 1 >= size) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

// The process's group in one hierarchy, as /proc/self/cgroup names it.
struct Group {
    bool found = false;
    char path[kPathBytes] = {};
};

inline void ownGroups(const char* root, const char* controller, Group& v1, Group& v2) {
    char path[kPathBytes];
    if (!joined(path, root, "/proc/self/cgroup")) return;
    LineReader groups(path);
    while (const char* line = groups.next()) {
        // ID:CONTROLLERS:PATH
        const char* first = std::strchr(line, ':');
        const char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
        if (second == nullptr) continue;
        const bool unified = first - line == 1 && line[0] == '0' && second == first + 1;
        Group& group = unified ? v2 : v1;
        if (!unified && !lists(first + 1, static_cast<std::size_t>(second - first - 1), controller)) continue;
        if (std::strlen(second + 1) + 1 > sizeof group.path) continue;
        std::strcpy(group.path, second + 1);
        group.found = true;
    }
}

// Calls visit(folder) for the process's group and each group above it, up to and with the
// hierarchy's mount point.
template <class Visit>
void walkUp(const char* mountPoint, const char* mountRoot, const char* group, Visit& visit) {
    // The group's folder: its path under the mount's own root. A group outside that root (a
    // mount made in another namespace) is read from the mount point alone.
    char relative[kPathBytes] = {};
    const std::size_t rootLength = std::strlen(mountRoot);
    if (std::strcmp(mountRoot, "/") == 0) {
        std::strcpy(relative, group);
    } else if (std::strncmp(group, mountRoot, rootLength) == 0 && (group[rootLength] == '\0' || group[rootLength] == '/')) {
        std::strcpy(relative, group + rootLength);
    }
    if (std::strstr(relative, "/..") != nullptr) relative[0] = '\0';
    std::size_t length = std::strlen(relative);
    while (length > 0 && relative[length - 1] == '/') relative[--length] = '\0';
    for (;;) {
        char folder[kPathBytes];
        if (joined(folder, mountPoint, relative)) visit(static_cast<const char*>(folder));
        if (length == 0) break;
        char* slash = std::strrchr(relative, '/');
        if (slash == nullptr) slash = relative;
        *slash = '\0';
        length = std::strlen(relative);
    }
}

// Calls visit(folder, v2) for every folder of the groups that hold this process, in the v1
// hierarchy of the controller and in the v2 one (whose controllers all share it).
template <class Visit>
void forEachGroup(const char* root, const char* controller, Visit visit) {
    Group v1;
    Group v2;
    ownGroups(root, controller, v1, v2);
    if (!v1.found && !v2.found) return;
    char path[kPathBytes];
    if (!joined(path, root, "/proc/self/mountinfo")) return;
    LineReader mounts(path);
    while (const char* line = mounts.next()) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const char* at = line;
        const char* start = nullptr;
        std::size_t length = 0;
        char mountRoot[kPathBytes];
        char mountPoint[kPathBytes];
        bool ok = true;
        for (int k = 0; k < 5 && ok; ++k) {
            ok = field(at, start, length);
            if (ok && k == 3) ok = unescaped(start, length, mountRoot, sizeof mountRoot);
            if (ok && k == 4) {
                char point[kPathBytes];
                ok = unescaped(start, length, point, sizeof point) && joined(mountPoint, root, point);
            }
        }
        while (ok && (ok = field(at, start, length)) && !(length == 1 && *start == '-')) {
        }
        if (!ok || !field(at, start, length)) continue;
        const bool isV2 = length == 7 && std::memcmp(start, "cgroup2", 7) == 0;
        const bool isV1 = length == 6 && std::memcmp(start, "cgroup", 6) == 0;
        if (!field(at, start, length)) continue;  // the source
        const char* options = "";
        std::size_t optionsLength = 0;
        if (field(at, start, length)) {
            options = start;
            optionsLength = length;
        }
        if (isV2 && v2.found) {
            auto inV2 = [&visit](const char* folder) { visit(folder, true); };
            walkUp(mountPoint, mountRoot, v2.path, inV2);
        } else if (isV1 && v1.found && lists(options, optionsLength, controller)) {
            auto inV1 = [&visit](const char* folder) { visit(folder, false); };
            walkUp(mountPoint, mountRoot, v1.path, inV1);
        }
    }
}

}  // namespace cgroup_detail

// The smallest memory limit, and the least room under one, over the groups that hold this
// process. `root` stands for "/" (a folder laid out like it, for tests); empty reads the system's
// own files. No limit anywhere, or a system without cgroups: limit 0.
inline CgroupMemory cgroupMemory(const char* root = "") {
    using namespace cgroup_detail;
    CgroupMemory tightest;
    bool found = false;
    forEachGroup(root, "memory", [&](const char* folder, bool v2) {
        char path[kPathBytes];
        std::uint64_t limit = 0;
        // v1 writes "no limit" as the largest page-aligned number: anything from 2^62 on.
        if (!joined(path, folder, v2 ? "/memory.max" : "/memory.limit_in_bytes") || !readBytes(path, limit) ||
            limit == 0 || limit >= (std::uint64_t{1} << 62)) {
            return;
        }
        std::uint64_t used = 0;
        if (!joined(path, folder, v2 ? "/memory.current" : "/memory.usage_in_bytes") || !readBytes(path, used)) used = 0;
        const std::uint64_t room = used < limit ? limit - used : 0;
        if (tightest.limit == 0 || limit < tightest.limit) tightest.limit = limit;
        if (!found || room < tightest.room) tightest.room = room;
        found = true;
    });
    return tightest;
}

// The CPUs' worth of time the groups that hold this process may use (docker run --cpus, systemd's
// CPUQuota, Kubernetes' CPU limits): the smallest quota over its period, rounded up; 0 where no
// group sets one. v2: cpu.max ("QUOTA PERIOD" or "max PERIOD"); v1: cpu.cfs_quota_us (-1 for
// none) and cpu.cfs_period_us.
inline unsigned cgroupCpuQuota(const char* root = "") {
    using namespace cgroup_detail;
    unsigned least = 0;
    forEachGroup(root, "cpu", [&](const char* folder, bool v2) {
        char path[kPathBytes];
        std::uint64_t quota = 0;
        std::uint64_t period = 0;
        if (v2) {
            if (!joined(path, folder, "/cpu.max")) return;
            LineReader file(path);
            const char* line = file.next();
            const char* at = line;
            const char* start = nullptr;
            std::size_t length = 0;
            if (line == nullptr || !field(at, start, length) || !number(start, quota)) return;  // "max": none
            if (!field(at, start, length) || !number(start, period)) return;
        } else if (!joined(path, folder, "/cpu.cfs_quota_us") || !readBytes(path, quota) ||
                   !joined(path, folder, "/cpu.cfs_period_us") || !readBytes(path, period)) {
            return;  // -1 is no number: no quota
        }
        if (quota == 0 || period == 0 || quota >= (1ull << 40) || period >= (1ull << 40)) return;
        const auto cpus = static_cast<unsigned>(std::min<std::uint64_t>((quota + period - 1) / period, 1u << 20));
        if (least == 0 || cpus < least) least = cpus;
    });
    return least;
}

// The memory the system can still give the process: the machine's available memory and free swap
// (MemAvailable and SwapFree of /proc/meminfo), or the room left under its cgroups' limits where
// that is less. `root` as for cgroupMemory. 0 where neither can be read.
inline std::uint64_t availableLinuxMemory(const char* root = "") {
    using namespace cgroup_detail;
    std::uint64_t kilobytes = 0;
    bool read = false;
    char path[kPathBytes];
    if (joined(path, root, "/proc/meminfo")) {
        LineReader info(path);
        while (const char* line = info.next()) {
            const bool available = std::strncmp(line, "MemAvailable:", 13) == 0;
            const bool swap = std::strncmp(line, "SwapFree:", 9) == 0;
            if (!available && !swap) continue;
            const char* at = line + (available ? 13 : 9);
            while (*at == ' ') ++at;
            std::uint64_t value = 0;
            if (!number(at, value)) continue;
            kilobytes += value;
            read = true;
        }
    }
    std::uint64_t memory = read ? kilobytes * 1024 : 0;
    const CgroupMemory group = cgroupMemory(root);
    if (group.limit > 0) memory = read ? (group.room < memory ? group.room : memory) : group.room;
    return memory;
}

}  // namespace hushmark
