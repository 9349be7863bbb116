// How many threads a run can give frames to within the machine's memory.
//
// Every frame in flight holds its samples, its segments twice (as read and as attenuated) and
// their spectra (magnitudes and phases): memory in proportion to its segment count (frame length
// over the hop, segment length minus overlap) times the segment and transform lengths. At the
// defaults that is about 4 MB a frame, and a run holds about one frame's worth per thread. At a
// hop of a few samples one frame takes gigabytes; a run on every core would then ask for more than
// the machine (or the 32-bit DLL's address space) has and fail, where fewer threads fit. The output is the same for any number of threads, so the run's own choice of threads (not
// a count the host asked for) is lowered until the frames in flight fit in half of the memory.
#pragma once

#include <cstdint>

namespace hushmark {

// An estimate of the bytes one frame in flight holds, from the engine's layout: segments of
// length L at a hop of L - O, each with a transform of twice the next power of two >= L.
std::uint64_t frameBytes(std::int32_t frameLength, std::int32_t segmentLength, std::int32_t segmentOverlap);

// The most threads, at most `threads` and at least 1, whose frames fit in `budget` bytes. A run
// holds about a frame's spectra per thread, and one frame more (measured at a hop of 10 samples:
// 1.4, 2.7, 4.0, 7.1 and 12.9 GB with 1, 2, 4, 8 and 15 threads at 0.9 GB a frame).
std::int32_t threadsWithin(std::int32_t threads, std::uint64_t bytesPerFrame, std::uint64_t budget);

// The threads a run may take, at most `threads`, whose frames fit in the memory the process can
// still be given (`available` bytes; 0 when the system cannot tell: `threads` as they are); 0 when
// not even one thread's fit, and the run is better refused than started: the memory would be
// granted and filled until the system ended the process.
std::int32_t threadsWithinAvailable(std::int32_t threads, std::uint64_t bytesPerFrame, std::uint64_t available);

}  // namespace hushmark
