// The program's address space is bounded by the memory and swap available, so that a run asking
// for more (frame and segment lengths at their limits) fails to allocate and says so, where Linux
// would grant the requests and end the process when their pages were touched.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "cli/memory_limit.h"

namespace {

// In a child process, so that the test program keeps its own limits. Allocations of a quarter
// of the machine's memory each, never touched (so they take no memory), until twice the
// machine's memory: without the bound Linux grants them all.
TEST(MemoryLimit, AllocationsBeyondTheMachineFailInsteadOfBeingGranted) {
    const unsigned long long machine = hushmark::cli::memoryInfoBytes("MemTotal:", "SwapTotal:");
    ASSERT_GT(machine, 0u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!hushmark::cli::limitAddressSpaceToMemory()) ::_exit(77);
        rlimit limit{};
        // What is available now: no more than the machine has, at least 1 GB.
        if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur > std::max(machine, 1ull << 30) ||
            limit.rlim_cur < (1ull << 30)) {
            ::_exit(2);
        }
        if (hushmark::cli::limitAddressSpaceToMemory()) ::_exit(4);  // a limit that is set stays
        try {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int k = 0; k < 8; ++k) blocks.emplace_back(new char[machine / 4]);
        } catch (const std::bad_alloc&) {
            ::_exit(0);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no bound in a sanitizer build";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the limit is beyond the machine's memory and swap; 3: twice the machine's "
                                         "memory was granted; 4: a limit already set was changed";
}

}  // namespace
