// The memory limit and CPU quota of the process's control groups and the memory still available, read from a
// folder laid out like the system's /proc and /sys/fs/cgroup: the cgroup versions and mount
// layouts that containers, systemd and cluster schedulers make.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "plugin/cgroup_limits.h"

namespace {

namespace fs = std::filesystem;

// The cgroup files give plain byte counts, so expectations are written as multiples of this:
// 1073741824 in a file is 1024 * kMB. The braces make the constant 64 bits wide before the shift,
// and products with it stay 64-bit.
constexpr std::uint64_t kMB = std::uint64_t{1} << 20;

// A scratch folder standing for "/", with the given files (path under it -> contents).
class FakeRoot {
public:
    // Keys must be relative, such as "proc/self/cgroup": joining a path that starts with a slash
    // would replace path_ and write outside the scratch folder. An empty map gives an existing but
    // empty root, which stands for a system with nothing to read.
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        // A folder of its own: the tests of this suite run at once in processes of their own.
        std::string pattern = (fs::temp_directory_path() / "hushmark-cgroup-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
        // std::string, and path_ takes the name only after the call has succeeded.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        for (const auto& [name, contents] : files) {
            const fs::path file = path_ / name;
            fs::create_directories(file.parent_path());
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the code under test opens the file.
            std::ofstream(file) << contents;
        }
    }
    ~FakeRoot() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Returned by value: a c_str() taken from the result is valid only until the end of the full
    // expression, which covers the calls below.
    std::string root() const { return path_.string(); }

private:
    fs::path path_;
};

// The fourth field is the part of the hierarchy that the mount shows, the fifth is the mount
// point, and the file system type follows the lone dash. With "/" as the fourth field, group /a/b
// lies at /sys/fs/cgroup/a/b.
const char* kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// In v1 the type is plain cgroup, and the options at the end of the line name the controller the
// mount carries.
const char* kV1Mount = "37 36 0:34 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// Mounts that hold no memory limits: an ordinary disk and a v1 hierarchy for the CPU controllers.
// The memory lookup has to pass over both.
const char* kOtherMounts =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "38 36 0:35 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpu,cpuacct\n";
// This is 2^63 - 4096, the largest whole number of 4096-byte pages in a signed 64-bit count, which
// v1 reports where no limit is set.
const char* kNoLimitV1 = "9223372036854771712\n";

// Limit and room are each a minimum over the group and its ancestors, taken separately, so the two
// may come from different groups.
TEST(CgroupLimitsTest, TheTightestLimitOfTheGroupAndThoseAboveIt) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        // In bytes. Both are 0 when no limit applies; a room of 0 beside a nonzero limit means the
        // group is full.
        std::uint64_t limit, room;
    };
    // In the second case /a/b may use 512 MB and uses 100, leaving 412, while /a may use 1024 and
    // uses 1000, leaving 24: the limit is 512 and the room 24. In the container case without a
    // namespace, the mount's fourth field equals the group's path, so the files lie at the mount
    // point itself. Where no memory mount is listed, the limit file present at the usual place
    // must not be found by guessing. A negative number and one too large for 64 bits both count as
    // no limit.
    const Case cases[] = {
        {"v2: the parent's limit binds the group that has none",
         {{"proc/self/cgroup", "0::/user.slice/job.scope\n"},
          {"proc/self/mountinfo", std::string(kOtherMounts) + kV2Mount},
          {"sys/fs/cgroup/user.slice/job.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/job.scope/memory.current", "104857600\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/user.slice/memory.current", "268435456\n"}},
         1024 * kMB, 768 * kMB},
        {"v2: the least room counts even where another limit is smaller",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/a/b/memory.max", "536870912\n"},
          {"sys/fs/cgroup/a/b/memory.current", "104857600\n"},
          {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/a/memory.current", "1048576000\n"}},
         512 * kMB, 24 * kMB},
        {"v2 in a container's namespace: the group is the mount point",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/memory.current", "0\n"}},
         2048 * kMB, 2048 * kMB},
        {"v1, as on hosts that mount each controller apart; no limit is the largest number",
         {{"proc/self/cgroup", "5:devices:/\n4:memory:/batch/job7\n1:cpu,cpuacct:/\n0::/\n"},
          {"proc/self/mountinfo", std::string(kOtherMounts) + kV1Mount},
          {"sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", kNoLimitV1},
          {"sys/fs/cgroup/memory/batch/memory.limit_in_bytes", "4294967296\n"},
          {"sys/fs/cgroup/memory/batch/memory.usage_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", kNoLimitV1}},
         4096 * kMB, 3072 * kMB},
        {"v1 in a container without its own namespace: the mount shows the group at its point",
         {{"proc/self/cgroup", "4:memory:/docker/0123abcd\n"},
          {"proc/self/mountinfo",
           "40 36 0:34 /docker/0123abcd /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "805306368\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
         768 * kMB, 512 * kMB},
        {"a mount point with a space, escaped in mountinfo",
         {{"proc/self/cgroup", "0::/g\n"},
          {"proc/self/mountinfo", "30 24 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n"},
          {"mnt/cg two/g/memory.max", "314572800\n"},
          {"mnt/cg two/g/memory.current", "0\n"}},
         300 * kMB, 300 * kMB},
        {"a group that uses more than its limit has no room",
         {{"proc/self/cgroup", "0::/g\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/g/memory.max", "104857600\n"},
          {"sys/fs/cgroup/g/memory.current", "209715200\n"}},
         100 * kMB, 0},
        {"no limit anywhere",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/a/memory.max", "max\n"},
          {"sys/fs/cgroup/memory.max", "max\n"}},
         0, 0},
        {"the memory controller mounted nowhere",
         {{"proc/self/cgroup", "4:memory:/a\n"}, {"proc/self/mountinfo", kOtherMounts},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "104857600\n"}},
         0, 0},
        {"limits that are not numbers",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/a/memory.max", "-5\n"},
          {"sys/fs/cgroup/memory.max", "99999999999999999999999\n"}},
         0, 0},
        {"no cgroups at all", {}, 0, 0},
    };
    for (const Case& c : cases) {
        // A new root for each case, deleted at the end of the iteration, so that no case sees
        // files of the one before.
        const FakeRoot root(c.files);
        const hushmark::CgroupMemory memory = hushmark::cgroupMemory(root.root().c_str());
        EXPECT_EQ(memory.limit, c.limit) << c.what;
        EXPECT_EQ(memory.room, c.room) << c.what;
    }
}

// What the system can still give: available memory and free swap, or the room under the
// cgroup's limit where that is less.
TEST(CgroupLimitsTest, AvailableMemoryIsTheLeastOfTheMachineAndTheGroup) {
    // 2097152 kB available plus 1048576 kB of free swap make 3072 MB. The other figures differ, so
    // that a mix-up shows: MemFree with the free swap would give 2048 MB.
    const std::string meminfo =
        "MemTotal:       24678056 kB\nMemFree:         1048576 kB\nMemAvailable:    2097152 kB\n"
        "SwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        // In bytes; 0 when nothing could be read.
        std::uint64_t available;
    };
    // The first group leaves 1024 - 256 = 768 MB, less than the machine's 3072, so the group
    // decides. The second has 65536 MB of room, so the machine's figure stands.
    const Case cases[] = {
        {"the machine alone", {{"proc/meminfo", meminfo}}, 3072 * kMB},
        {"a group with less room",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/memory.current", "268435456\n"}},
         768 * kMB},
        {"a group with more room than the machine has",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/memory.max", "68719476736\n"},
          {"sys/fs/cgroup/memory.current", "0\n"}},
         3072 * kMB},
        {"nothing to read", {}, 0},
    };
    for (const Case& c : cases) {
        const FakeRoot root(c.files);
        EXPECT_EQ(hushmark::availableLinuxMemory(root.root().c_str()), c.available) << c.what;
    }
}

// The CPU quota: its CPUs' worth, rounded up, the smallest over the groups.
TEST(CgroupLimitsTest, CpuQuotaInCpusOfTime) {
    // The controller list and the mount point both contain a comma, so cpu has to be found as one
    // member of a list, not as the whole name.
    const char* v1Cpu = "38 36 0:35 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        // Whole CPUs; 0 means that no quota applies.
        unsigned cpus;
    };
    // The quota is the first number over the second: 200000 / 100000 is 2, and 50000 / 100000 is
    // 0.5, rounded up to 1 so that it can't be mistaken for no quota. In the nested case the group
    // itself has none, its parent gives 2.5 and the root 8, so the smallest, rounded up, is 3. In
    // v1 the two numbers come from separate files, and a quota of -1 means none. A zero period
    // must never be divided by.
    const Case cases[] = {
        {"v2: docker run --cpus=2",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v2: a share of a CPU is one thread",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         1},
        {"v2: 2.5 CPUs round up, and the parent's smaller quota binds",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
          {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
         3},
        {"v2: no quota",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
         0},
        {"v1 with cpu and cpuacct mounted together",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/job\n4:memory:/job\n"},
          {"proc/self/mountinfo", std::string(kV1Mount) + v1Cpu},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 without a quota",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/\n"},
          {"proc/self/mountinfo", v1Cpu},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a period of zero is no quota",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}, {"sys/fs/cgroup/cpu.max", "100000 0\n"}},
         0},
    };
    for (const Case& c : cases) {
        const FakeRoot root(c.files);
        EXPECT_EQ(hushmark::cgroupCpuQuota(root.root().c_str()), c.cpus) << c.what;
    }
}

// A line longer than the reader's buffer is cut, and the lines after it are read as they are.
TEST(CgroupLimitsTest, LongLinesDoNotHideTheOnesAfterThem) {
    // The long line comes first and the only cgroup2 mount second. If the rest of the cut line
    // swallowed the next one, the mount would be lost and the limit would come out as 0.
    const FakeRoot root({{"proc/self/cgroup", "0::/g\n"},
                         {"proc/self/mountinfo", "31 24 0:27 / /mnt/" + std::string(9000, 'x') + " rw - tmpfs tmpfs rw\n" +
                                                     kV2Mount},
                         {"sys/fs/cgroup/g/memory.max", "104857600\n"},
                         {"sys/fs/cgroup/g/memory.current", "0\n"}});
    EXPECT_EQ(hushmark::cgroupMemory(root.root().c_str()).limit, 100 * kMB);
}

}  // namespace
