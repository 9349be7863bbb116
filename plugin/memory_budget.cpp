#include "plugin/memory_budget.h"

#include <algorithm>

namespace hushmark {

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

std::int32_t threadsWithinAvailable(std::int32_t threads, std::uint64_t bytesPerFrame, std::uint64_t available) {
    if (available == 0) return threads;
    if (bytesPerFrame > available / 2) return 0;  // one thread holds about two frames
    return threadsWithin(threads, bytesPerFrame, available);
}

}  // namespace hushmark
