/*
 * Parses JSON text and reads typed values out of it by key. Text first passes a nesting check,
 * then the parser. Keyed reads go through one shared strict reader, whose callback turns each
 * reported problem into a JSONDecodingError that names the key. The ranged and signed variants
 * read the value that way first and test its limits afterwards, so a missing or mistyped key is
 * reported before a limit is.
 */
#include "engine/support/json_decoding.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/support/error.h"
#include "engine/support/file_system.h"
#include "kit/base/strict_json.h"

namespace zimage::json {

namespace {

// The phrases complete "expected …" in the reader's messages; a type not listed falls through to
// "a value".
const char* typeText(kit::json::Type type) {
    switch (type) {
        case kit::json::Type::integer: return "an integer";
        case kit::json::Type::number: return "a number";
        case kit::json::Type::boolean: return "a boolean";
        case kit::json::Type::string: return "a string";
        case kit::json::Type::array: return "a list";
    }
    return "a value";
}

// Built on first use and then shared. The callback throws on both of its paths, so no read carries
// on after a reported problem.
const kit::json::StrictReader& reader() {
    static const kit::json::StrictReader instance([](const kit::json::Problem& problem) {
        const std::string key(problem.key);
        using Kind = kit::json::Problem::Kind;
        // A null under a required key is reported as missing. This test has to stay ahead of the
        // next throw, which dereferences `found`.
        if (problem.kind == Kind::missing || problem.kind == Kind::null)
            throw JSONDecodingError("missing key '" + key + "'");
        // A string under "bits" gives "key 'bits': expected an integer, found string".
        throw JSONDecodingError("key '" + key + "': expected " + typeText(problem.expected) + ", found " +
                                problem.found->type_name());
    });
    return instance;
}

int64_t checked(const std::string& key, int64_t value, IntRange range) {
    if (value < range.min || value > range.max)
        throw JSONDecodingError(
            fmt::format("key '{}': expected an integer from {} to {}, found {}", key, range.min, range.max, value));
    return value;
}

double checked(const std::string& key, double value, bool zeroAllowed) {
    // The finite test is needed for NaN, which compares false with everything and would pass the
    // other two. Negative zero equals 0, so it is refused wherever zero is.
    if (!std::isfinite(value) || value < 0 || (value == 0 && !zeroAllowed))
        throw JSONDecodingError(fmt::format("key '{}': expected a {} number, found {}", key,
                                            zeroAllowed ? "non-negative" : "positive", value));
    return value;
}

}  // namespace

std::optional<int64_t> asInteger(const nlohmann::json& value) { return kit::json::asInteger(value); }

namespace {

/// `text` parsed; a failure's text starts with `where` ("" or "<path>: ").
nlohmann::json parsed(const std::string& text, const std::string& where) {
    // Runs on the raw text, so input nested too deeply is refused before the parser builds a tree
    // from it.
    if (kit::json::nestsTooDeep(text)) throw JSONDecodingError(where + "invalid JSON: nested too deeply");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(where + "invalid JSON: " + e.what());
    }
}

}  // namespace

nlohmann::json parse(const std::string& text) { return parsed(text, ""); }

nlohmann::json readFile(const std::filesystem::path& path) {
    // A read failure leaves as FileReadError before parsing starts; a parse failure gets the path
    // as its prefix.
    return parsed(readRegularFile(path), path.string() + ": ");
}

const nlohmann::json& object(const nlohmann::json& value, const std::string& what) {
    if (!value.is_object()) throw JSONDecodingError(what + ": top level is not an object");
    // Hands back the same reference, valid only as long as the caller's value.
    return value;
}

int64_t requiredInt(const nlohmann::json& o, const std::string& key) { return reader().requiredInt(o, key); }
double requiredDouble(const nlohmann::json& o, const std::string& key) { return reader().requiredDouble(o, key); }
bool requiredBool(const nlohmann::json& o, const std::string& key) { return reader().requiredBool(o, key); }
std::string requiredString(const nlohmann::json& o, const std::string& key) { return reader().requiredString(o, key); }
const nlohmann::json& requiredArray(const nlohmann::json& o, const std::string& key) {
    return reader().requiredArray(o, key);
}

std::vector<int64_t> requiredIntList(const nlohmann::json& o, const std::string& key) {
    std::vector<int64_t> out;
    // The key is passed along only to name the list in an error; one bad entry fails the whole
    // list, and an empty array gives an empty vector.
    for (const auto& item : requiredArray(o, key)) out.push_back(reader().toInt(key, item));
    return out;
}

std::optional<int64_t> optionalInt(const nlohmann::json& o, const std::string& key) {
    return reader().optionalInt(o, key);
}
std::optional<double> optionalDouble(const nlohmann::json& o, const std::string& key) {
    return reader().optionalDouble(o, key);
}
std::optional<bool> optionalBool(const nlohmann::json& o, const std::string& key) {
    return reader().optionalBool(o, key);
}
std::optional<std::string> optionalString(const nlohmann::json& o, const std::string& key) {
    return reader().optionalString(o, key);
}

int64_t requiredInt(const nlohmann::json& o, const std::string& key, IntRange range) {
    return checked(key, requiredInt(o, key), range);
}

std::vector<int64_t> requiredIntList(const nlohmann::json& o, const std::string& key, IntRange entries,
                                     IntRange count) {
    const auto& list = requiredArray(o, key);
    const auto size = int64_t(list.size());
    // The length is tested before any entry is converted. With a count of 3 to 3, a list of two
    // fails with "expected from 3 to 3 entries, found 2", whatever it holds.
    if (size < count.min || size > count.max)
        throw JSONDecodingError(
            fmt::format("key '{}': expected from {} to {} entries, found {}", key, count.min, count.max, size));
    std::vector<int64_t> out;
    for (const auto& item : list) out.push_back(checked(key, reader().toInt(key, item), entries));
    return out;
}

double requiredPositive(const nlohmann::json& o, const std::string& key) {
    // The flag refuses zero: 0.5 passes, 0 throws.
    return checked(key, requiredDouble(o, key), false);
}

double requiredNonNegative(const nlohmann::json& o, const std::string& key) {
    return checked(key, requiredDouble(o, key), true);
}

float asFloat32(const std::string& key, double value) {
    // Written as a negated comparison so that NaN fails too. The largest float is about 3.4e38, so
    // 1e39 throws and -3e38 passes. Only the magnitude is limited: 1e-50 passes and becomes 0.
    if (!(std::abs(value) <= double(std::numeric_limits<float>::max())))
        throw JSONDecodingError(fmt::format("key '{}': {} is too large for a 32-bit number", key, value));
    return float(value);
}

}  // namespace zimage::json
