#include "engine/support/json_decoding.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/support/error.h"

namespace zimage::json {

namespace {
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& required(const nlohmann::json& object, const std::string& key) {
    auto* value = member(object, key);
    if (!value) throw JSONDecodingError("missing key '" + key + "'");
    return *value;
}

[[noreturn]] void typeMismatch(const std::string& key, const char* expected, const nlohmann::json& value) {
    throw JSONDecodingError("key '" + key + "': expected " + expected + ", found " + value.type_name());
}

int64_t toInt(const std::string& key, const nlohmann::json& value) {
    auto i = asInteger(value);
    if (!i) typeMismatch(key, "an integer", value);
    return *i;
}

double toDouble(const std::string& key, const nlohmann::json& value) {
    if (!value.is_number()) typeMismatch(key, "a number", value);
    return value.get<double>();
}

bool toBool(const std::string& key, const nlohmann::json& value) {
    if (!value.is_boolean()) typeMismatch(key, "a boolean", value);
    return value.get<bool>();
}

std::string toString(const std::string& key, const nlohmann::json& value) {
    if (!value.is_string()) typeMismatch(key, "a string", value);
    return value.get<std::string>();
}
}  // namespace

std::optional<int64_t> asInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
    }
    return std::nullopt;
}

nlohmann::json parse(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(std::string("invalid JSON: ") + e.what());
    }
}

nlohmann::json readFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw FileReadError(path.string(), "is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileReadError(path.string(), std::filesystem::exists(path, ec) ? "unreadable" : "no such file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw FileReadError(path.string(), "read failed");
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(path.string() + ": invalid JSON: " + e.what());
    }
}

const nlohmann::json& object(const nlohmann::json& value, const std::string& what) {
    if (!value.is_object()) throw JSONDecodingError(what + ": top level is not an object");
    return value;
}

int64_t requiredInt(const nlohmann::json& o, const std::string& key) { return toInt(key, required(o, key)); }
double requiredDouble(const nlohmann::json& o, const std::string& key) { return toDouble(key, required(o, key)); }
bool requiredBool(const nlohmann::json& o, const std::string& key) { return toBool(key, required(o, key)); }
std::string requiredString(const nlohmann::json& o, const std::string& key) { return toString(key, required(o, key)); }

const nlohmann::json& requiredArray(const nlohmann::json& o, const std::string& key) {
    const auto& value = required(o, key);
    if (!value.is_array()) typeMismatch(key, "a list", value);
    return value;
}

std::vector<int64_t> requiredIntList(const nlohmann::json& o, const std::string& key) {
    const auto& value = requiredArray(o, key);
    std::vector<int64_t> out;
    for (const auto& item : value) out.push_back(toInt(key, item));
    return out;
}

std::optional<int64_t> optionalInt(const nlohmann::json& o, const std::string& key) {
    if (auto* v = member(o, key)) return toInt(key, *v);
    return std::nullopt;
}
std::optional<double> optionalDouble(const nlohmann::json& o, const std::string& key) {
    if (auto* v = member(o, key)) return toDouble(key, *v);
    return std::nullopt;
}
std::optional<bool> optionalBool(const nlohmann::json& o, const std::string& key) {
    if (auto* v = member(o, key)) return toBool(key, *v);
    return std::nullopt;
}
std::optional<std::string> optionalString(const nlohmann::json& o, const std::string& key) {
    if (auto* v = member(o, key)) return toString(key, *v);
    return std::nullopt;
}

}  // namespace zimage::json
