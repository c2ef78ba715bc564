#pragma once
// Strict decoding of the model's JSON files, on kit/base's strict reader: every
// problem becomes a JSONDecodingError ("missing key 'k'", "key 'k': expected …").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/support/error.h"

namespace zimage::json {

/// Reads and parses a whole file; throws FileReadError or JSONDecodingError.
nlohmann::json readFile(const std::filesystem::path& path);

/// Reads `path` and decodes its tree with `decode`. A decoding failure names the
/// file as `name` ("text_encoder/config.json: missing key 'rope_theta'"); read and
/// parse failures name it already.
template <class Decode>
auto decodeFile(const std::filesystem::path& path, const std::string& name, Decode&& decode) {
    auto tree = readFile(path);
    try {
        return decode(tree);
    } catch (const JSONDecodingError& error) {
        throw JSONDecodingError(name + ": " + error.detail());
    }
}

/// Parses text; throws JSONDecodingError.
nlohmann::json parse(const std::string& text);
/// Throws JSONDecodingError unless `value` is an object.
const nlohmann::json& object(const nlohmann::json& value, const std::string& what);

int64_t requiredInt(const nlohmann::json& object, const std::string& key);
double requiredDouble(const nlohmann::json& object, const std::string& key);
bool requiredBool(const nlohmann::json& object, const std::string& key);
std::string requiredString(const nlohmann::json& object, const std::string& key);
/// A required JSON array, for lists of records.
const nlohmann::json& requiredArray(const nlohmann::json& object, const std::string& key);
std::vector<int64_t> requiredIntList(const nlohmann::json& object, const std::string& key);

std::optional<int64_t> optionalInt(const nlohmann::json& object, const std::string& key);
std::optional<double> optionalDouble(const nlohmann::json& object, const std::string& key);
std::optional<bool> optionalBool(const nlohmann::json& object, const std::string& key);
std::optional<std::string> optionalString(const nlohmann::json& object, const std::string& key);

/// The integers a key of a model file may hold, both ends included.
struct IntRange {
    int64_t min;
    int64_t max;
};

/// The ranged reads fail past either end of the range like a mistyped key
/// ("key 'n_layers': expected an integer from 1 to 1024, found 1000000000").
int64_t requiredInt(const nlohmann::json& object, const std::string& key, IntRange range);
/// A list of `count` entries, each within `entries`.
std::vector<int64_t> requiredIntList(const nlohmann::json& object, const std::string& key, IntRange entries,
                                     IntRange count);
/// A number above zero ("key 'rope_theta': expected a positive number, found 0").
double requiredPositive(const nlohmann::json& object, const std::string& key);
/// A number of zero or more.
double requiredNonNegative(const nlohmann::json& object, const std::string& key);

/// `value` of `key` as a 32-bit float, which is what the networks compute in
/// ("key 'shift': 1e+300 is too large for a 32-bit number").
float asFloat32(const std::string& key, double value);

/// A JSON number as a whole number, or nothing when it is not one.
std::optional<int64_t> asInteger(const nlohmann::json& value);

}  // namespace zimage::json
