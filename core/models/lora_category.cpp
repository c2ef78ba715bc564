/*
 * Converts a category to a two-key JSON object and back, checking on reading that the value is an
 * object before either key is looked up.
 */
#include "core/models/lora_category.h"

#include <nlohmann/json.hpp>

#include "core/models/json_fields.h"

namespace quorvane {

nlohmann::json LoRACategory::toJSON() const { return {{"id", id}, {"name", name}}; }

LoRACategory LoRACategory::fromJSON(const nlohmann::json& json) {
    using namespace json_fields;
    constexpr std::string_view record = "LoRA category";
    expectObject(json, record);
    return {requiredString(json, record, "id"), requiredString(json, record, "name")};
}

}  // namespace quorvane
