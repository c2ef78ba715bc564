#include "core/utils/system_info.h"

#include <unistd.h>

#include <fmt/format.h>

namespace quorvane::SystemInfo {

std::uint64_t physicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(pageSize);
}

std::int64_t totalRAMGB(std::uint64_t memory) { return std::int64_t(memory >> 30); }
std::int64_t availableRAMGB(std::uint64_t memory) { return std::int64_t(memory >> 31); }

bool canRunModel(ModelVariant variant, std::uint64_t memory) {
    return totalRAMGB(memory) >= variant.minimumRAM();
}

ModelVariant recommendedModelVariant(std::uint64_t memory) {
    constexpr std::uint64_t fullModelMemory = std::uint64_t(32) << 30;
    return memory < fullModelMemory ? ModelVariant::quantized8bit : ModelVariant::full;
}

std::string summary(std::uint64_t memory) {
    auto answer = [memory](ModelVariant variant) { return canRunModel(variant, memory) ? "Yes" : "No"; };
    return fmt::format(
        "System Information:\n"
        "  Total RAM: {} GB\n"
        "  Recommended Model: {}\n"
        "  Can run full model: {}\n"
        "  Can run base model (full): {}\n"
        "  Can run base model (8-bit): {}\n"
        "  Can run 8-bit model: {}",
        totalRAMGB(memory), recommendedModelVariant(memory).displayName(), answer(ModelVariant::full),
        answer(ModelVariant::baseFull), answer(ModelVariant::baseQuantized8bit), answer(ModelVariant::quantized8bit));
}

std::int64_t totalRAMGB() { return totalRAMGB(physicalMemory()); }
std::int64_t availableRAMGB() { return availableRAMGB(physicalMemory()); }
bool canRunModel(ModelVariant variant) { return canRunModel(variant, physicalMemory()); }
ModelVariant recommendedModelVariant() { return recommendedModelVariant(physicalMemory()); }
std::string summary() { return summary(physicalMemory()); }

}  // namespace quorvane::SystemInfo
