// The cores this process may run on, and the memory it may use (below). The cores: those its CPU
// affinity allows (what taskset, a cpuset or a container's --cpuset-cpus leave it), as nproc
// counts them, not every core of the machine, so that a run confined to four cores starts four
// threads, not one per core of the machine; fewer where a cgroup's CPU quota allows less time
// (a container's --cpus; cgroup_limits.h). The machine's count where the system cannot tell
// (never less than 1).
//
// Header-only, so that the hushmark program, which links no plug-in code, counts the same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "plugin/cgroup_limits.h"
#endif

namespace hushmark {

inline unsigned availableCores() {
#if defined(_WIN32)
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
#else
    // The process's own mask (its first thread's), not the calling thread's: a host may have
    // pinned the thread it calls the plug-in from. More cores than cpu_set_t holds (1024) fail
    // here and fall back to the machine's count.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) cores = static_cast<unsigned>(count);
    }
    // A cgroup's CPU quota (a container's --cpus) allows less time than those cores have.
    const unsigned quota = cgroupCpuQuota();
    if (quota > 0) cores = std::min(cores, quota);
    return cores;
#endif
}

#if defined(_WIN32)
inline bool memoryStatus(MEMORYSTATUSEX& status) {
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0;
}
#else
// The smaller of two sizes, where 0 stands for one the system could not tell.
inline std::uint64_t smallerKnown(std::uint64_t a, std::uint64_t b) {
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}
#endif

// The memory the process can use: the machine's physical memory, or less where the address
// space is smaller (a 32-bit process, an address-space limit) or a control group bounds it (a
// container, a cluster job; cgroup_limits.h); 0 where the system cannot tell.
inline std::uint64_t usableMemory() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    if (!memoryStatus(status)) return 0;
    return std::min<std::uint64_t>(status.ullTotalPhys, status.ullTotalVirtual);
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        memory = smallerKnown(memory, static_cast<std::uint64_t>(limit.rlim_cur));
    }
    memory = smallerKnown(memory, cgroupMemory().limit);
    if (sizeof(void*) < 8) memory = std::min<std::uint64_t>(memory, std::uint64_t{2} << 30);
    return memory;
#endif
}

// The memory the process could still be given now: on Linux the machine's available memory and
// free swap (MemAvailable and SwapFree of /proc/meminfo), or the room left under its cgroup's
// limit where that is less; on Windows what it may still commit, or less where its address space
// has less room (2 GB for a 32-bit process). 0 where the system cannot tell.
inline std::uint64_t availableMemory() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    if (!memoryStatus(status)) return 0;
    return std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual);
#else
    return availableLinuxMemory();
#endif
}

}  // namespace hushmark
