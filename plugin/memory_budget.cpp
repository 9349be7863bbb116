#include "plugin/memory_budget.h"

#include <algorithm>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace hushmark {

std::uint64_t usableMemory() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return 0;
    return std::min<std::uint64_t>(status.ullTotalPhys, status.ullTotalVirtual);
#else
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        memory = memory == 0 ? static_cast<std::uint64_t>(limit.rlim_cur) : std::min<std::uint64_t>(memory, limit.rlim_cur);
    }
    if (sizeof(void*) < 8) memory = std::min<std::uint64_t>(memory, std::uint64_t{2} << 30);
    return memory;
#endif
}

std::uint64_t frameBytes(std::int32_t frameLength, std::int32_t segmentLength, std::int32_t segmentOverlap) {
    const std::int64_t hop = std::max<std::int64_t>(1, std::int64_t{segmentLength} - segmentOverlap);
    const std::int64_t segments = std::max<std::int64_t>(1, (std::int64_t{frameLength} - segmentOverlap + hop - 1) / hop);
    std::int64_t power = 1;
    while (power < segmentLength) power *= 2;
    const std::int64_t transform = 2 * power;
    // Per segment: its samples as read and as attenuated, magnitudes and phases of half the
    // transform; per frame: its samples in and out.
    const std::int64_t floats = segments * (2 * std::int64_t{segmentLength} + transform) + 2 * std::int64_t{frameLength};
    return static_cast<std::uint64_t>(floats) * sizeof(float);
}

std::int32_t threadsWithin(std::int32_t threads, std::uint64_t bytesPerFrame, std::uint64_t budget) {
    std::int32_t t = std::max(threads, 1);
    while (t > 1 && static_cast<std::uint64_t>(t + 1) * bytesPerFrame > budget) --t;
    return t;
}

}  // namespace hushmark
