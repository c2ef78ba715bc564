#pragma once
// The ways a guide image can steer a generation: the image itself, or what
// guide-image preprocessing derives from it.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvane {

class GuideImageMode {
public:
    enum Case { original, pose, depth, canny, hed };

    constexpr GuideImageMode(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    /// The five cases in declaration order.
    static const std::array<GuideImageMode, 5> allCases;
    /// Exact, case-sensitive match of a raw value; nothing for any other text.
    static std::optional<GuideImageMode> fromRawValue(std::string_view rawValue);

    std::string rawValue() const;
    std::string displayName() const;
    /// The mode's help text.
    std::string description() const;
    /// The symbol image shown on the mode's thumbnail.
    std::string iconName() const;

private:
    Case value_;
};

}  // namespace quorvane

/// JSON form of a mode: its raw value, a bare string.
template <>
struct nlohmann::adl_serializer<quorvane::GuideImageMode> {
    static void to_json(nlohmann::json& json, quorvane::GuideImageMode mode);
    /// Throws `DecodingError` for anything but one of the five raw value strings.
    static quorvane::GuideImageMode from_json(const nlohmann::json& json);
};

template <>
struct std::hash<quorvane::GuideImageMode> {
    std::size_t operator()(quorvane::GuideImageMode v) const noexcept { return std::hash<int>{}(v); }
};
