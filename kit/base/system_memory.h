#pragma once
// How much memory this process can still take: the kernel's estimate of memory
// available without swapping (MemAvailable, which counts reclaimable page cache
// and not only free pages), lowered to the room left under the process's cgroup
// limit where one is set (containers, systemd slices).

#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

/// MemAvailable of a /proc/meminfo text in bytes; nothing when the line is
/// missing or malformed (kernels before 3.14 have no such line).
std::optional<std::uint64_t> memAvailableFromMeminfo(std::string_view meminfo);

/// The room left under one cgroup's limit, from its "memory.max" (cgroup v2: a
/// byte count or "max"; v1's "memory.limit_in_bytes" reads the same), its
/// "memory.current" and, when given, its "memory.stat" (the inactive file pages it
/// lists count as room: the kernel reclaims them before it refuses memory).
/// Nothing when there is no limit or a text is malformed.
std::optional<std::uint64_t> cgroupRoom(std::string_view limit, std::string_view usage, std::string_view stat = {});

/// Memory this process can still take, in bytes: MemAvailable, or the room under
/// its cgroup's limit (and its parents') where that is lower; 0 when it cannot tell.
std::uint64_t availableMemory();

}  // namespace kit
