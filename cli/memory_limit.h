// The program's address space, bounded by the machine's memory.
//
// The plug-in allocates its frames' spectra when a run starts; frame and segment lengths at their
// limits (a hop of a few samples) ask for more than any machine has. Linux grants such requests
// and ends the process (the OOM killer) when the pages are touched, so the run could not report
// why. With the address space bounded by the memory and swap the machine has available when the
// program starts, the allocation itself fails, and the run ends with "not enough memory" and what
// to change.
#pragma once

namespace hushmark::cli {

// Sets the soft limit of the address space to the memory and swap available now (MemAvailable and
// SwapFree of /proc/meminfo, at least 1 GB), where no limit is set yet; leaves a limit that is
// set, and the hard limit, alone.
// True when it set the limit (never in a sanitizer build, whose shadow memory it would cut off).
bool limitAddressSpaceToMemory();

// The sum, in bytes, of the named fields of /proc/meminfo (such as "MemTotal:"); 0 when none is
// there.
unsigned long long memoryInfoBytes(const char* first, const char* second);

}  // namespace hushmark::cli
