#include "cli/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace hushmark::cli {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HUSHMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HUSHMARK_SANITIZED 1
#endif
#endif

bool limitAddressSpaceToMemory() {
#ifndef HUSHMARK_SANITIZED  // the sanitizers reserve terabytes of shadow memory at start: a bound would fail them
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
    // What the machine can give now (free memory, reclaimable caches and free swap), at least 1 GB.
    const unsigned long long available = memoryInfoBytes("MemAvailable:", "SwapFree:");
    if (available == 0) return false;
    const unsigned long long bytes = std::max(available, 1ull << 30);
    if (limit.rlim_max != RLIM_INFINITY && bytes > limit.rlim_max) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
#else
    return false;
#endif
}

unsigned long long memoryInfoBytes(const char* first, const char* second) {
    std::ifstream info("/proc/meminfo");
    unsigned long long kilobytesInAll = 0;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string name;
        unsigned long long kilobytes = 0;
        if (fields >> name >> kilobytes && (name == first || name == second)) kilobytesInAll += kilobytes;
    }
    return kilobytesInAll * 1024ull;
}

}  // namespace hushmark::cli
