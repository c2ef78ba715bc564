#pragma once
// The image sizes offered in the size pickers.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

class DimensionPreset {
public:
    enum Case { square1024, square512, landscape16x9, portrait9x16, landscapeWide, portraitTall, custom };

    constexpr DimensionPreset(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    /// The seven cases in declaration order.
    static const std::array<DimensionPreset, 7> allCases;
    /// Exact, case-sensitive match of a raw value; nothing for any other text.
    static std::optional<DimensionPreset> fromRawValue(std::string_view rawValue);
    /// The preset of exactly this size, or `custom` when none has it.
    static DimensionPreset matching(std::int64_t width, std::int64_t height);

    std::string rawValue() const;
    std::string displayName() const;
    /// The preset's size; `custom` stands for a typed size and gives 1024 by 1024.
    std::int64_t width() const;
    std::int64_t height() const;

private:
    Case value_;
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::DimensionPreset> {
    std::size_t operator()(quorvane::DimensionPreset v) const noexcept { return std::hash<int>{}(v); }
};
