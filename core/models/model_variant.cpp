#include "core/models/model_variant.h"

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

}  // namespace quorvane
