#pragma once
// A named group of styles in the style catalogue.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvane {

struct LoRACategory {
    std::string id{};
    /// The display name.
    std::string name{};

    nlohmann::json toJSON() const;
    /// Throws `DecodingError` unless both keys hold strings.
    static LoRACategory fromJSON(const nlohmann::json& json);

    bool operator==(const LoRACategory&) const = default;
};

}  // namespace quorvane
