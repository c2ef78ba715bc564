/*
 * Maps guide image modes to their texts and to JSON. One constant table, indexed by the enum
 * value, supplies the raw value, labels and icon name; the JSON functions write the raw value and
 * find the mode again by searching for it, so a change to a raw value makes stored records with
 * the old one unreadable.
 */
#include "core/models/guide_image_mode.h"

#include <nlohmann/json.hpp>

#include "core/models/decoding_error.h"

namespace quorvane {

namespace {

struct ModeInfo {
    std::string_view rawValue;
    std::string_view displayName;
    std::string_view description;
    std::string_view iconName;
};

// One row per case, in declaration order.
constexpr std::array<ModeInfo, 5> kModes{{
    {"original", "Original", "Use the picture itself as the guide", "photo"},
    {"pose", "Pose", "Extract body pose for character generation", "figure.stand"},
    {"depth", "Depth", "Use depth information for spatial control", "cube.transparent"},
    {"canny", "Edges", "Use sharp edges for precise structure", "pencil.and.outline"},
    {"hed", "Soft", "Use soft edges for smoother structure", "waveform.path"},
}};

// Row and enum order must match: canny has the value 3 and reads the fourth row.
const ModeInfo& info(GuideImageMode m) { return kModes[static_cast<std::size_t>(GuideImageMode::Case(m))]; }

}  // namespace

const std::array<GuideImageMode, 5> GuideImageMode::allCases{original, pose, depth, canny, hed};

std::optional<GuideImageMode> GuideImageMode::fromRawValue(std::string_view rawValue) {
    // Compares the whole text byte by byte, so "pose" is found but "Pose" is not.
    for (GuideImageMode m : allCases)
        if (info(m).rawValue == rawValue) return m;
    return std::nullopt;
}

std::string GuideImageMode::rawValue() const { return std::string(info(*this).rawValue); }
std::string GuideImageMode::displayName() const { return std::string(info(*this).displayName); }
std::string GuideImageMode::description() const { return std::string(info(*this).description); }
std::string GuideImageMode::iconName() const { return std::string(info(*this).iconName); }

}  // namespace quorvane

void nlohmann::adl_serializer<quorvane::GuideImageMode>::to_json(nlohmann::json& json, quorvane::GuideImageMode mode) {
    json = mode.rawValue();
}

quorvane::GuideImageMode nlohmann::adl_serializer<quorvane::GuideImageMode>::from_json(const nlohmann::json& json) {
    // The type is checked first because get_ref throws the library's own type error on a
    // non-string, and callers are promised a DecodingError.
    if (!json.is_string()) throw quorvane::DecodingError("guide image mode: expected a string, found " + json.dump());
    auto mode = quorvane::GuideImageMode::fromRawValue(json.get_ref<const std::string&>());
    // dump keeps the quotes around the value, which makes an empty or padded string visible in the
    // log.
    if (!mode) throw quorvane::DecodingError("guide image mode: unknown value " + json.dump());
    return *mode;
}
