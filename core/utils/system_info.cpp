/*
 * Derives whole-gibibyte figures from the kernel's page count and page size; a failed query gives
 * 0 throughout.
 */
#include "core/utils/system_info.h"

#include <unistd.h>

namespace quorvane::SystemInfo {

std::uint64_t physicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(pageSize);
}

std::int64_t totalRAMGB(std::uint64_t memory) { return std::int64_t(memory >> 30); }
// One more bit halves the total: 17179869184 bytes give 16 above and 8 here.
std::int64_t availableRAMGB(std::uint64_t memory) { return std::int64_t(memory >> 31); }

std::int64_t totalRAMGB() { return totalRAMGB(physicalMemory()); }
std::int64_t availableRAMGB() { return availableRAMGB(physicalMemory()); }

}  // namespace quorvane::SystemInfo
