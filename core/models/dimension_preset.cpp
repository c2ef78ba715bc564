/*
 * Answers questions about image sizes from one constant table, indexed by the enum value. Lookups
 * by text or by size scan the cases in order, while the getters read a single row and copy its
 * text into a new string.
 */
#include "core/models/dimension_preset.h"

namespace quorvane {

namespace {

struct PresetInfo {
    std::string_view rawValue;
    std::string_view displayName;
    std::int64_t width;
    std::int64_t height;
};

// One row per case, in declaration order.
constexpr std::array<PresetInfo, 7> kPresets{{
    {"1024x1024", "Square (1024x1024)", 1024, 1024},
    {"512x512", "Square Small (512x512)", 512, 512},
    {"1152x640", "Landscape 16:9 (1152x640)", 1152, 640},
    {"640x1152", "Portrait 9:16 (640x1152)", 640, 1152},
    {"1024x576", "Landscape Wide (1024x576)", 1024, 576},
    {"576x1024", "Portrait Tall (576x1024)", 576, 1024},
    {"Custom", "Custom", 1024, 1024},
}};

// The enum value is the row number, so the table must keep the order of the enum: portrait9x16 has
// the value 3 and reads the fourth row.
const PresetInfo& info(DimensionPreset p) { return kPresets[static_cast<std::size_t>(DimensionPreset::Case(p))]; }

}  // namespace

const std::array<DimensionPreset, 7> DimensionPreset::allCases{square1024,    square512,    landscape16x9, portrait9x16,
                                                               landscapeWide, portraitTall, custom};

std::optional<DimensionPreset> DimensionPreset::fromRawValue(std::string_view rawValue) {
    for (DimensionPreset p : allCases)
        if (info(p).rawValue == rawValue) return p;
    return std::nullopt;
}

// Skips custom because its row also holds 1024 by 1024, which has to resolve to square1024. Both
// sides must agree: 1152 by 640 gives landscape16x9, and 1152 by 641 gives custom.
DimensionPreset DimensionPreset::matching(std::int64_t width, std::int64_t height) {
    for (DimensionPreset p : allCases)
        if (p != custom && info(p).width == width && info(p).height == height) return p;
    return custom;
}

std::string DimensionPreset::rawValue() const { return std::string(info(*this).rawValue); }
std::string DimensionPreset::displayName() const { return std::string(info(*this).displayName); }
std::int64_t DimensionPreset::width() const { return info(*this).width; }
std::int64_t DimensionPreset::height() const { return info(*this).height; }

}  // namespace quorvane
