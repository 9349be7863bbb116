// The cores this process may run on: those its CPU affinity allows (what taskset, a cpuset or a
// container's --cpuset-cpus leave it), as nproc counts them, not every core of the machine, so
// that a run confined to four cores starts four threads, not one per core of the machine. The
// machine's count where the system cannot tell (never less than 1).
//
// Header-only, so that the hushmark program, which links no plug-in code, counts the same way.
#pragma once

#include <algorithm>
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
#include <unistd.h>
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
#else
    // The process's own mask (its first thread's), not the calling thread's: a host may have
    // pinned the thread it calls the plug-in from. More cores than cpu_set_t holds (1024) fail
    // here and fall back to the machine's count.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace hushmark
