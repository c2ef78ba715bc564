#include "core/models/json_fields.h"

#include <cmath>

#include <fmt/format.h>

#include "core/models/decoding_error.h"

namespace quorvane::json_fields {

namespace {

[[noreturn]] void fail(std::string_view record, std::string_view key, std::string_view problem) {
    throw DecodingError(fmt::format("{}: key \"{}\" {}", record, key, problem));
}

const char* typeName(const nlohmann::json& json) { return json.type_name(); }

}  // namespace

void expectObject(const nlohmann::json& json, std::string_view record) {
    if (!json.is_object()) throw DecodingError(fmt::format("{}: expected an object, found {}", record, typeName(json)));
}

const nlohmann::json& required(const nlohmann::json& json, std::string_view record, std::string_view key) {
    auto it = json.find(key);
    if (it == json.end()) fail(record, key, "is missing");
    if (it->is_null()) fail(record, key, "is null");
    return *it;
}

std::string requiredString(const nlohmann::json& json, std::string_view record, std::string_view key) {
    const auto& value = required(json, record, key);
    if (!value.is_string()) fail(record, key, fmt::format("must be a string, found {}", typeName(value)));
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& json, std::string_view record, std::string_view key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(record, key, fmt::format("must be a string, found {}", typeName(*it)));
    return it->get<std::string>();
}

float requiredFloat(const nlohmann::json& json, std::string_view record, std::string_view key) {
    const auto& value = required(json, record, key);
    if (!value.is_number()) fail(record, key, fmt::format("must be a number, found {}", typeName(value)));
    float number = value.get<float>();
    if (!std::isfinite(number)) fail(record, key, fmt::format("does not fit a float: {}", value.dump()));
    return number;
}

std::int64_t requiredInteger(const nlohmann::json& json, std::string_view record, std::string_view key) {
    const auto& value = required(json, record, key);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // A whole number written with a fraction part ("1.0") still names an integer.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18)
            return static_cast<std::int64_t>(number);
    }
    fail(record, key, fmt::format("must be an integer, found {}", value.dump()));
}

std::vector<std::string> requiredStringArray(const nlohmann::json& json, std::string_view record,
                                             std::string_view key) {
    std::vector<std::string> result;
    for (const auto& element : requiredArray(json, record, key)) {
        if (!element.is_string()) fail(record, key, fmt::format("must hold strings, found {}", typeName(element)));
        result.push_back(element.get<std::string>());
    }
    return result;
}

const nlohmann::json& requiredArray(const nlohmann::json& json, std::string_view record, std::string_view key) {
    const auto& value = required(json, record, key);
    if (!value.is_array()) fail(record, key, fmt::format("must be an array, found {}", typeName(value)));
    return value;
}

void putOptional(nlohmann::json& json, const char* key, const std::optional<std::string>& value) {
    if (value) json[key] = *value;
}

}  // namespace quorvane::json_fields
