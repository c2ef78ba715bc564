#pragma once
// Reading the fields of a JSON object under the record rules of stored and
// imported records: a required field must be present, non-null and of its
// type; an optional field may be absent or null, both read as absent. Every
// failure throws `DecodingError` naming the record and the key. The reading is
// kit/base's strict reader; this file only words its problems.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::json_fields {

/// Throws unless `json` is an object.
void expectObject(const nlohmann::json& json, std::string_view record);
/// The value of a required key (present and not null).
const nlohmann::json& required(const nlohmann::json& json, std::string_view record, std::string_view key);

std::string requiredString(const nlohmann::json& json, std::string_view record, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& json, std::string_view record, std::string_view key);
float requiredFloat(const nlohmann::json& json, std::string_view record, std::string_view key);
std::int64_t requiredInteger(const nlohmann::json& json, std::string_view record, std::string_view key);
std::vector<std::string> requiredStringArray(const nlohmann::json& json, std::string_view record, std::string_view key);
/// A required array, returned for the caller to read element by element.
const nlohmann::json& requiredArray(const nlohmann::json& json, std::string_view record, std::string_view key);

/// Writes `value` under `key` only when it is present.
void putOptional(nlohmann::json& json, const char* key, const std::optional<std::string>& value);

}  // namespace quorvane::json_fields
