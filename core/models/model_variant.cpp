/*
 * Looks up the properties of a model variant in one constant table and sets the table's memory
 * minimums against the machine's RAM. The enum value is the row index, so the enum, the table and
 * `allCases` have to stay in step. The overloads without a memory argument measure the machine and
 * pass the result to those that take one.
 */
#include "core/models/model_variant.h"

#include <fmt/format.h>

#include "core/utils/system_info.h"

namespace quorvane {

namespace {

struct VariantInfo {
    std::string_view rawValue;
    std::string_view displayName;
    bool isTurbo;
    double estimatedVRAM;
    std::int64_t minimumRAM;
};

// One row per case, in declaration order.
constexpr std::array<VariantInfo, 4> kVariants{{
    {"Tongyi-MAI/Z-Image-Turbo", "Z-Image-Turbo (Full)", true, 21.0, 32},
    {"velko/Z-Image-Turbo-8bit", "Z-Image-Turbo (8-bit)", true, 7.5, 16},
    {"Tongyi-MAI/Z-Image", "Z-Image (Base Full)", false, 21.0, 32},
    {"velko/Z-Image-8bit", "Z-Image (Base 8-bit)", false, 7.5, 16},
}};

// `baseFull` has the value 2 and so picks the third row; a case inserted in the enum needs its row
// at the same position.
const VariantInfo& info(ModelVariant v) { return kVariants[static_cast<std::size_t>(ModelVariant::Case(v))]; }

}  // namespace

const std::array<ModelVariant, 4> ModelVariant::allCases{full, quantized8bit, baseFull, baseQuantized8bit};

std::optional<ModelVariant> ModelVariant::fromRawValue(std::string_view rawValue) {
    for (ModelVariant v : allCases)
        if (info(v).rawValue == rawValue) return v;
    return std::nullopt;
}

std::string ModelVariant::rawValue() const { return std::string(info(*this).rawValue); }
std::string ModelVariant::displayName() const { return std::string(info(*this).displayName); }
bool ModelVariant::isTurbo() const { return info(*this).isTurbo; }
bool ModelVariant::isBase() const { return !info(*this).isTurbo; }
double ModelVariant::estimatedVRAM() const { return info(*this).estimatedVRAM; }
std::int64_t ModelVariant::minimumRAM() const { return info(*this).minimumRAM; }

namespace SystemInfo {

// With 16 GB both 8-bit variants pass, as their minimum is 16, and both full ones fail, as theirs
// is 32.
bool canRunModel(ModelVariant variant, std::uint64_t memory) { return totalRAMGB(memory) >= variant.minimumRAM(); }

ModelVariant recommendedModelVariant(std::uint64_t memory) {
    // 34359738368 bytes, too large for 32 bits, hence the 64-bit operand. It repeats the minimum
    // in the table's `full` row, so the two change together.
    constexpr std::uint64_t fullModelMemory = std::uint64_t(32) << 30;
    return memory < fullModelMemory ? ModelVariant::quantized8bit : ModelVariant::full;
}

std::string summary(std::uint64_t memory) {
    auto answer = [memory](ModelVariant variant) { return canRunModel(variant, memory) ? "Yes" : "No"; };
    // The arguments fill the placeholders by position, so both base models come before the 8-bit
    // turbo model, unlike in the enum.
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

bool canRunModel(ModelVariant variant) { return canRunModel(variant, physicalMemory()); }
ModelVariant recommendedModelVariant() { return recommendedModelVariant(physicalMemory()); }
std::string summary() { return summary(physicalMemory()); }

}  // namespace SystemInfo

}  // namespace quorvane
