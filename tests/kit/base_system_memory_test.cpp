/*
 * Checks how much memory can still be claimed, first from the text of Linux's meminfo and then
 * from a cgroup's limit, usage and statistics. Both parsers take plain strings, so tables of
 * literal file contents cover them without touching the system; a final test queries the running
 * machine. An empty optional means that the text gives no usable figure, which is distinct from
 * zero bytes of room.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/system_memory.h"

namespace {

// The kB of meminfo means 1024 bytes, so expected values are scaled by this.
constexpr std::uint64_t KiB = 1024;

TEST(SystemMemory, AvailableIsMemAvailableNotMemFree) {
    struct Case {
        const char* name;
        std::string meminfo;
        std::optional<std::uint64_t> expected;
    };
    // In the overflow row the number itself, 2^64 - 1, still fits 64 bits; the multiplication by
    // 1024 does not, and must yield nothing rather than a wrapped value.
    const std::vector<Case> cases = {
        {"a whole meminfo (page cache counts)",
         "MemTotal:       24576000 kB\nMemFree:          954368 kB\nMemAvailable:   15625000 kB\nBuffers: 1 kB\n",
         15625000 * KiB},
        {"first line", "MemAvailable: 42 kB\n", 42 * KiB},
        {"no newline at the end", "MemFree: 1 kB\nMemAvailable:\t7 kB", 7 * KiB},
        {"a longer key is another line", "MemAvailableX: 5 kB\nMemAvailable: 6 kB\n", 6 * KiB},
        {"no MemAvailable line (old kernels)", "MemTotal: 16000000 kB\nMemFree: 9000000 kB\n", std::nullopt},
        {"not a number", "MemAvailable: lots kB\n", std::nullopt},
        {"negative", "MemAvailable: -5 kB\n", std::nullopt},
        {"no unit", "MemAvailable: 12\n", std::nullopt},
        {"overflows 64 bits", "MemAvailable: 18446744073709551615 kB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::memAvailableFromMeminfo(c.meminfo), c.expected) << c.name;
}

TEST(SystemMemory, CgroupRoomIsTheLimitLessWhatCannotBeReclaimed) {
    struct Case {
        const char* name;
        std::string limit, usage, stat;
        std::optional<std::uint64_t> expected;
    };
    // Room is limit - (usage - inactive file pages): 1000 - (800 - 300) = 500. Where
    // total_inactive_file exists it wins over the smaller inactive_file. Usage of 1200 against
    // 1000 gives 0, not an unsigned wrap. The huge v1 limit is 2^63 - 4096, which stands for no
    // limit.
    const std::vector<Case> cases = {
        {"v2 limit", "8589934592\n", "2147483648\n", "", 6442450944},
        {"inactive file pages count as room", "1000\n", "800\n", "active_file 50\ninactive_file 300\n", 500},
        {"v1 lists its subtree's as total_", "1000\n", "800\n", "inactive_file 10\ntotal_inactive_file 300\n", 500},
        {"over the limit", "1000\n", "1200\n", "", 0},
        {"v2 without a limit", "max\n", "2147483648\n", "", std::nullopt},
        {"v1 without a limit", "9223372036854771712\n", "9027444736\n", "", std::nullopt},
        {"unreadable limit", "", "100\n", "", std::nullopt},
        {"unreadable usage", "1000\n", "", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::cgroupRoom(c.limit, c.usage, c.stat), c.expected) << c.name;
}

TEST(SystemMemory, ReadsThisMachine) { EXPECT_GT(kit::availableMemory(), 0u); }

}  // namespace
