#pragma once
// How much memory the machine has and which model suits it. Every query asks
// the kernel afresh; each has a form that takes the physical memory instead,
// for tests. Results are whole gibibytes rounded down (the texts say GB).

#include <cstdint>
#include <string>

#include "core/models/model_variant.h"

namespace quorvane::SystemInfo {

/// The machine's physical memory in bytes, as the kernel reports it.
std::uint64_t physicalMemory();

/// Physical memory shifted right by 30 bits.
std::int64_t totalRAMGB();
std::int64_t totalRAMGB(std::uint64_t physicalMemory);
/// Half of the total, rounded down (not a measure of free memory).
std::int64_t availableRAMGB();
std::int64_t availableRAMGB(std::uint64_t physicalMemory);
/// Whether the total is at least the variant's minimum.
bool canRunModel(ModelVariant variant);
bool canRunModel(ModelVariant variant, std::uint64_t physicalMemory);
/// `quantized8bit` below 32 GiB, else `full`; never a base model.
ModelVariant recommendedModelVariant();
ModelVariant recommendedModelVariant(std::uint64_t physicalMemory);
/// The multi-line report for the settings.
std::string summary();
std::string summary(std::uint64_t physicalMemory);

}  // namespace quorvane::SystemInfo
