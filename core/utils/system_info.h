#pragma once
// How much memory the machine has. Every query asks the kernel afresh; each has
// a form that takes the physical memory instead, for tests. Results are whole
// gibibytes rounded down (the texts say GB). Which model suits the machine is
// answered beside ModelVariant (core/models/model_variant.h).

#include <cstdint>

namespace quorvane::SystemInfo {

/// The machine's physical memory in bytes, as the kernel reports it.
std::uint64_t physicalMemory();

/// Physical memory shifted right by 30 bits.
std::int64_t totalRAMGB();
std::int64_t totalRAMGB(std::uint64_t physicalMemory);
/// Half of the total, rounded down (not a measure of free memory).
std::int64_t availableRAMGB();
std::int64_t availableRAMGB(std::uint64_t physicalMemory);

}  // namespace quorvane::SystemInfo
