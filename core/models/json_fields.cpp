/*
 * Reads typed fields from JSON objects and words each failure with the record and key concerned.
 * The public functions build a short-lived strict reader whose problem handler throws a
 * DecodingError, so a failed read leaves by exception and hands no partial value to the caller.
 * String arrays add their own check of the elements on top of the reader's array check.
 */
#include "core/models/json_fields.h"

#include <fmt/format.h>

#include "core/models/decoding_error.h"
#include "kit/base/strict_json.h"

namespace quorvane::json_fields {

namespace {

// Being noreturn is what lets the switch cases below go without a break: control cannot run on
// into the next case.
[[noreturn]] void fail(std::string_view record, std::string_view key, std::string_view problem) {
    throw DecodingError(fmt::format("{}: key \"{}\" {}", record, key, problem));
}

const char* typeName(const nlohmann::json& json) { return json.type_name(); }

/// A strict reader whose problems become DecodingErrors naming `record`.
kit::json::StrictReader reader(std::string_view record) {
    // The lambda holds a view of the record name, not a copy, so the name must outlive the reader.
    // Each reader here is used within a single expression, which ensures that.
    return kit::json::StrictReader([record](const kit::json::Problem& p) {
        using Kind = kit::json::Problem::Kind;
        using Type = kit::json::Type;
        // Settles the problems that don't depend on the expected type; a wrong type leaves this
        // switch and is worded by the next one.
        switch (p.kind) {
            case Kind::missing: fail(record, p.key, "is missing");
            case Kind::null: fail(record, p.key, "is null");
            case Kind::outOfRange: fail(record, p.key, fmt::format("does not fit a float: {}", p.found->dump()));
            case Kind::wrongType: break;
        }
        // The integer message shows the value itself, because the type name alone would be
        // confusing: 2.5 would be reported as a "number". The other messages name the type, which
        // also keeps large values out of the log.
        switch (p.expected) {
            case Type::integer: fail(record, p.key, fmt::format("must be an integer, found {}", p.found->dump()));
            case Type::number: fail(record, p.key, fmt::format("must be a number, found {}", typeName(*p.found)));
            case Type::string: fail(record, p.key, fmt::format("must be a string, found {}", typeName(*p.found)));
            case Type::array: fail(record, p.key, fmt::format("must be an array, found {}", typeName(*p.found)));
            case Type::boolean: fail(record, p.key, fmt::format("must be a boolean, found {}", typeName(*p.found)));
        }
        // Catches an expected type outside the five above, so that the handler never returns to
        // the reader.
        fail(record, p.key, "is unreadable");
    });
}

}  // namespace

void expectObject(const nlohmann::json& json, std::string_view record) {
    if (!json.is_object()) throw DecodingError(fmt::format("{}: expected an object, found {}", record, typeName(json)));
}

const nlohmann::json& required(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).required(json, key);
}

std::string requiredString(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).requiredString(json, key);
}

std::optional<std::string> optionalString(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).optionalString(json, key);
}

float requiredFloat(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).requiredFloat(json, key);
}

std::int64_t requiredInteger(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).requiredInt(json, key);
}

std::vector<std::string> requiredStringArray(const nlohmann::json& json, std::string_view record,
                                             std::string_view key) {
    std::vector<std::string> result;
    for (const auto& element : requiredArray(json, record, key)) {
        // One bad element rejects the whole array: ["a", 3] fails with "found number". An empty
        // array passes and gives an empty vector.
        if (!element.is_string()) fail(record, key, fmt::format("must hold strings, found {}", typeName(element)));
        result.push_back(element.get<std::string>());
    }
    return result;
}

const nlohmann::json& requiredArray(const nlohmann::json& json, std::string_view record, std::string_view key) {
    return reader(record).requiredArray(json, key);
}

// An absent value writes no null and leaves the object untouched, including a value already stored
// under the key.
void putOptional(nlohmann::json& json, const char* key, const std::optional<std::string>& value) {
    if (value) json[key] = *value;
}

}  // namespace quorvane::json_fields
