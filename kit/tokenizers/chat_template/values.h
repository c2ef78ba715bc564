#pragma once
// Values of the template interpreter: undefined names, JSON data, namespaces
// and macros, with Python's truthiness, text forms and string helpers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/tokenizers/chat_template.h"

namespace kit::tokenizers::jinja {

using Json = nlohmann::ordered_json;

/// Throws ChatTemplateError("chat template: " + message).
[[noreturn]] void fail(const std::string& message);

struct Value {
    enum class Kind { undefined, data, nameSpace, macro };
    Kind kind = Kind::undefined;
    Json data;
    std::shared_ptr<Json> ns;  // a namespace's attributes (shared: `set ns.x` mutates it)
    const ChatTemplate::Node* macro = nullptr;
    std::string name;  // an undefined value's name, for messages

    static Value of(Json j) {
        Value v;
        v.kind = Kind::data;
        v.data = std::move(j);
        return v;
    }
    static Value undefinedNamed(std::string n) {
        Value v;
        v.name = std::move(n);
        return v;
    }
    bool isUndefined() const { return kind == Kind::undefined; }
    bool isData() const { return kind == Kind::data; }
    bool isString() const { return isData() && data.is_string(); }
    const std::string& str() const { return data.get_ref<const std::string&>(); }
};

bool truthy(const Value& v);
/// Python's repr of a float: shortest form, ".0" on whole values.
std::string formatFloat(double d);
/// Python's repr of a string (single quotes unless the text holds one and no double quote).
std::string pyStringRepr(const std::string& s);
/// Python's repr of a value inside a list or dict.
std::string pyRepr(const Json& j);
/// The text of a value as `{{ }}` writes it (Python's str).
std::string toText(const Value& v);
/// Python's json.dumps(ensure_ascii=False) with its default separators, or
/// indented; fails once `out` would pass `limit` bytes.
void dumpJson(const Json& j, std::optional<int> indent, int level, std::string& out, size_t limit);
/// A value's kind for messages.
std::string describeKind(const Value& v);
/// The data of a value (a namespace's attributes as an object); fails for other kinds, naming `what`.
Json dataOf(const Value& v, const char* what);

// Python string helpers, by code point.
std::string strip(const std::string& s, const std::optional<std::string>& chars, bool left, bool right);
Json splitText(const std::string& s, const std::optional<std::string>& sep, int64_t maxSplit);
std::string mapCase(const std::string& s, bool upper);

}  // namespace kit::tokenizers::jinja
