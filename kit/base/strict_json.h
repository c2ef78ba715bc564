#pragma once
// Strict reading of JSON records: a required member must be present, not null
// and of its type; an optional member that is absent or null reads as absent; an
// integer accepts a whole number written as 5.0 but not 5.5. The reader finds
// the problem; the caller turns it into its own error type and wording.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::json {

/// The types a strict read asks for.
enum class Type { integer, number, boolean, string, array };

/// What a strict read found wrong with one member.
struct Problem {
    enum class Kind {
        missing,     // no such member
        null,        // the member is null
        wrongType,   // `found` is not of the `expected` type
        outOfRange,  // `found` is a number the asked-for type cannot hold (a float beyond its range)
    };
    Kind kind;
    std::string_view key;
    Type expected = Type::integer;          // for wrongType and outOfRange
    const nlohmann::json* found = nullptr;  // for wrongType and outOfRange
};

/// Nesting that no file or answer we read comes near: tokenizers, configurations,
/// catalogues and the hub's answers nest a few levels.
inline constexpr int kMaxNesting = 64;

/// What one pass over a JSON text finds before it is parsed. Parsing a deeply
/// nested text is fine, but copying, printing or comparing the parsed value
/// recurses once per level, so a text nested a million deep ends the process.
struct Nesting {
    bool deeperThanAllowed = false;  // lists and objects nest deeper than asked (the pass stops there)
    uint64_t topLevelMembers = 0;    // the members of a top-level object, counted up to that point
};
/// The pass follows strings and escapes exactly, so for any text the parser
/// accepts the depth it finds is the parsed one.
Nesting scanNesting(std::string_view text, int maxDepth = kMaxNesting);
inline bool nestsTooDeep(std::string_view text, int maxDepth = kMaxNesting) {
    return scanNesting(text, maxDepth).deeperThanAllowed;
}

/// A JSON number as a whole number that fits int64, or nothing when it is not one.
std::optional<int64_t> asInteger(const nlohmann::json& value);

class StrictReader {
public:
    /// Throws the caller's error for a problem. It must not return; if it does,
    /// the reader throws std::logic_error.
    using Fail = std::function<void(const Problem&)>;

    explicit StrictReader(Fail fail) : fail_(std::move(fail)) {}

    /// The member, or nullptr when it is absent or null.
    static const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
    /// The member; fails when it is absent or null.
    const nlohmann::json& required(const nlohmann::json& object, std::string_view key) const;

    int64_t requiredInt(const nlohmann::json& object, std::string_view key) const;
    double requiredDouble(const nlohmann::json& object, std::string_view key) const;
    /// A number that must also be finite as a float.
    float requiredFloat(const nlohmann::json& object, std::string_view key) const;
    bool requiredBool(const nlohmann::json& object, std::string_view key) const;
    std::string requiredString(const nlohmann::json& object, std::string_view key) const;
    /// A required array, returned for the caller to read element by element.
    const nlohmann::json& requiredArray(const nlohmann::json& object, std::string_view key) const;

    std::optional<int64_t> optionalInt(const nlohmann::json& object, std::string_view key) const;
    std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key) const;
    std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key) const;
    std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) const;

    /// One value (a member or an array element read under `key`) as the given type.
    int64_t toInt(std::string_view key, const nlohmann::json& value) const;
    double toDouble(std::string_view key, const nlohmann::json& value) const;
    bool toBool(std::string_view key, const nlohmann::json& value) const;
    std::string toString(std::string_view key, const nlohmann::json& value) const;

private:
    [[noreturn]] void fail(const Problem& problem) const;
    [[noreturn]] void wrongType(std::string_view key, Type expected, const nlohmann::json& found) const;

    Fail fail_;
};

}  // namespace kit::json
