/*
 * Guards JSON input in two independent steps: a scan of the raw text measures its nesting before
 * parsing, and StrictReader then reads typed members from the parsed value. Required and optional
 * reads differ only in how they treat an absent or null member; both pass what they find to the
 * same converters, so the type rules are shared. Each problem the reader finds ends in `fail`,
 * which does not return, and the code after each check relies on that.
 */
#include "kit/base/strict_json.h"

#include <cmath>
#include <stdexcept>

namespace kit::json {

Nesting scanNesting(std::string_view text, int maxDepth) {
    Nesting found;
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '{':
            case '[':
                // A depth equal to `maxDepth` still passes: with 2, "[[1]]" is accepted and "[[["
                // stops at the third bracket.
                if (++depth > maxDepth) {
                    found.deeperThanAllowed = true;
                    return found;
                }
                break;
            case '}':
            case ']': --depth; break;
            case ':':
                // Each member has one colon outside strings, so {"a":1,"b":{"c":2}} counts 2; the
                // colon after "c" lies at depth 2.
                if (depth == 1) ++found.topLevelMembers;
                break;
            default: break;
        }
    }
    return found;
}

std::optional<int64_t> asInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // The parser keeps non-negative integers as unsigned, so one above INT64_MAX must be
        // refused here or it would turn negative.
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bounds lie just inside the int64 range of about 9.22e18, which keeps the conversion
        // defined. 5.0 gives 5, while 5.5 fails the floor test.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
    }
    return std::nullopt;
}

void StrictReader::fail(const Problem& problem) const {
    fail_(problem);
    // Keeps the promise of [[noreturn]] should the handler return; otherwise callers would go on
    // to use an absent member or a value of the wrong type.
    throw std::logic_error("kit::json::StrictReader: the failure handler returned");
}

void StrictReader::wrongType(std::string_view key, Type expected, const nlohmann::json& found) const {
    fail({.kind = Problem::Kind::wrongType, .key = key, .expected = expected, .found = &found});
}

const nlohmann::json* StrictReader::member(const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& StrictReader::required(const nlohmann::json& object, std::string_view key) const {
    // On a value that is not an object, find returns end(), so the member is reported as missing.
    // The reference returned points into `object` and must not outlive it.
    auto it = object.find(key);
    if (it == object.end()) fail({.kind = Problem::Kind::missing, .key = key});
    if (it->is_null()) fail({.kind = Problem::Kind::null, .key = key});
    return *it;
}

int64_t StrictReader::toInt(std::string_view key, const nlohmann::json& value) const {
    auto i = asInteger(value);
    if (!i) wrongType(key, Type::integer, value);
    return *i;
}

double StrictReader::toDouble(std::string_view key, const nlohmann::json& value) const {
    // Whole numbers are accepted too: 3 reads as 3.0.
    if (!value.is_number()) wrongType(key, Type::number, value);
    return value.get<double>();
}

bool StrictReader::toBool(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_boolean()) wrongType(key, Type::boolean, value);
    return value.get<bool>();
}

std::string StrictReader::toString(std::string_view key, const nlohmann::json& value) const {
    if (!value.is_string()) wrongType(key, Type::string, value);
    return value.get<std::string>();
}

int64_t StrictReader::requiredInt(const nlohmann::json& o, std::string_view key) const {
    return toInt(key, required(o, key));
}
double StrictReader::requiredDouble(const nlohmann::json& o, std::string_view key) const {
    return toDouble(key, required(o, key));
}
bool StrictReader::requiredBool(const nlohmann::json& o, std::string_view key) const {
    return toBool(key, required(o, key));
}
std::string StrictReader::requiredString(const nlohmann::json& o, std::string_view key) const {
    return toString(key, required(o, key));
}

float StrictReader::requiredFloat(const nlohmann::json& o, std::string_view key) const {
    const auto& value = required(o, key);
    // Narrowing can overflow although the double was finite: 1e39 exceeds the float maximum of
    // about 3.4e38 and becomes infinity, which is reported as out of range.
    float number = float(toDouble(key, value));
    if (!std::isfinite(number))
        fail({.kind = Problem::Kind::outOfRange, .key = key, .expected = Type::number, .found = &value});
    return number;
}

const nlohmann::json& StrictReader::requiredArray(const nlohmann::json& o, std::string_view key) const {
    const auto& value = required(o, key);
    // Only the container is checked; the caller passes the elements to the converters itself.
    if (!value.is_array()) wrongType(key, Type::array, value);
    return value;
}

std::optional<int64_t> StrictReader::optionalInt(const nlohmann::json& o, std::string_view key) const {
    // Only absent and null count as nothing. A present member of the wrong type, such as "5" in
    // quotes, still fails; the other optional reads follow the same rule.
    if (auto* v = member(o, key)) return toInt(key, *v);
    return std::nullopt;
}
std::optional<double> StrictReader::optionalDouble(const nlohmann::json& o, std::string_view key) const {
    if (auto* v = member(o, key)) return toDouble(key, *v);
    return std::nullopt;
}
std::optional<bool> StrictReader::optionalBool(const nlohmann::json& o, std::string_view key) const {
    if (auto* v = member(o, key)) return toBool(key, *v);
    return std::nullopt;
}
std::optional<std::string> StrictReader::optionalString(const nlohmann::json& o, std::string_view key) const {
    if (auto* v = member(o, key)) return toString(key, *v);
    return std::nullopt;
}

}  // namespace kit::json
