/*
 * Turns template values into truth values, text and JSON, and supplies the string operations that
 * mimic Python's. Output follows two paths: toText writes a top-level string raw and hands other
 * data to the recursive pyRepr, while dumpJson writes JSON into a caller's buffer under a size
 * limit. Both format finite floats through formatFloat, so they agree on numbers. Errors go
 * through fail, which throws, so code after a call to it relies on the check having passed. The
 * functions keep no state between calls.
 */
#include "kit/tokenizers/chat_template/values.h"

#include <algorithm>

#include "kit/tokenizers/error.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers::jinja {

void fail(const std::string& message) { throw ChatTemplateError("chat template: " + message); }

bool truthy(const Value& v) {
    switch (v.kind) {
        case Value::Kind::undefined: return false;
        case Value::Kind::nameSpace:
        case Value::Kind::macro: return true;
        case Value::Kind::data: break;
    }
    const Json& j = v.data;
    if (j.is_null()) return false;
    if (j.is_boolean()) return j.get<bool>();
    // Unsigned values also take this branch; one above the int64_t range converts to a nonzero
    // negative number and so stays true.
    if (j.is_number_integer()) return j.get<int64_t>() != 0;
    if (j.is_number_float()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get_ref<const std::string&>().empty();
    return !j.empty();
}

// Appends ".0" when the dump has neither a point nor an exponent, so a float is never mistaken for
// an integer. The "n" in the search set keeps the suffix off "null", the library's text for
// non-finite numbers.
std::string formatFloat(double d) {
    std::string s = Json(d).dump();
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string pyStringRepr(const std::string& s) {
    // Double quotes are used only when the text has a single quote and no double quote: it's
    // becomes "it's". With both kinds present, single quotes enclose the text and the inner ones
    // are escaped.
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == quote)
            out += std::string("\\") + quote;
        else
            out.push_back(c);
    }
    return out + quote;
}

/// Python's repr of a value inside a list or dict.
std::string pyRepr(const Json& j) {
    if (j.is_string()) return pyStringRepr(j.get<std::string>());
    if (j.is_null()) return "None";
    if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
    if (j.is_number_float()) return formatFloat(j.get<double>());
    // Floats have already returned, so only integers get here.
    if (j.is_number()) return j.dump();
    std::string out;
    if (j.is_array()) {
        out = "[";
        for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + pyRepr(j[i]);
        return out + "]";
    }
    out = "{";
    bool first = true;
    for (const auto& [k, v] : j.items()) {
        out += (first ? "" : ", ") + pyStringRepr(k) + ": " + pyRepr(v);
        first = false;
    }
    return out + "}";
}

/// The text of a value as `{{ }}` writes it (Python's str).
std::string toText(const Value& v) {
    switch (v.kind) {
        case Value::Kind::undefined: return "";
        case Value::Kind::nameSpace: return "<Namespace>";
        case Value::Kind::macro: return "<Macro>";
        case Value::Kind::data: break;
    }
    // A bare string prints without quotes, but inside a container it gets them: "a" gives a, ["a"]
    // gives ['a'].
    if (v.data.is_string()) return v.str();
    return pyRepr(v.data);
}

/// Python's json.dumps(ensure_ascii=False) with its default separators, or indented.
void dumpJson(const Json& j, std::optional<int> indent, int level, std::string& out, size_t limit) {
    // Call only when `indent` is set, since it is dereferenced here. A negative indent counts as
    // 0, giving line breaks without spaces. The limit is tested before appending, so a huge indent
    // fails without growing the buffer.
    auto newline = [&](int lvl) {
        const size_t spaces = static_cast<size_t>(std::max(0, *indent)) * static_cast<size_t>(lvl);
        if (out.size() + 1 + spaces > limit) fail("string exceeds the size limit");
        out.push_back('\n');
        out.append(spaces, ' ');
    };
    if (out.size() > limit) fail("string exceeds the size limit");
    if (j.is_array() || j.is_object()) {
        bool array = j.is_array();
        if (j.empty()) {
            out += array ? "[]" : "{}";
            return;
        }
        out.push_back(array ? '[' : '{');
        bool first = true;
        // For an array, items() yields indices as keys, which are ignored, so one loop serves both
        // container kinds.
        for (const auto& [k, v] : j.items()) {
            if (!first) out += indent ? "," : ", ";
            first = false;
            if (indent) newline(level + 1);
            // The replace handler substitutes invalid UTF-8 in a key, where the default handler
            // would throw.
            if (!array) out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace) + ": ";
            dumpJson(v, indent, level + 1, out, limit);
        }
        if (indent) newline(level);
        out.push_back(array ? ']' : '}');
        return;
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        // Non-finite numbers must be caught before formatFloat, which would yield "null" for them.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += formatFloat(d);
        return;
    }
    out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describeKind(const Value& v) {
    if (v.isUndefined()) return v.name.empty() ? "undefined" : "'" + v.name + "' (undefined)";
    if (!v.isData()) return "object";
    return v.data.type_name();
}

Json dataOf(const Value& v, const char* what) {
    // Returns a copy, so changing the result leaves the namespace itself untouched.
    if (v.kind == Value::Kind::nameSpace) return *v.ns;
    if (!v.isData()) fail(std::string(what) + " on " + describeKind(v));
    return v.data;
}

// Python string helpers, by code point.
bool isSpace(char32_t c) { return unicode::isWhitespace(c); }

std::string strip(const std::string& s, const std::optional<std::string>& chars, bool left, bool right) {
    std::u32string cps = unicode::decode(s);
    std::u32string set = chars ? unicode::decode(*chars) : std::u32string();
    // `chars` is a set, not a prefix or suffix: stripping "ab" from "abcab" leaves "c". An empty
    // set removes nothing, while an absent one means whitespace.
    auto drop = [&](char32_t c) { return chars ? set.find(c) != std::u32string::npos : isSpace(c); };
    size_t b = 0, e = cps.size();
    if (left)
        while (b < e && drop(cps[b])) ++b;
    if (right)
        while (e > b && drop(cps[e - 1])) --e;
    return unicode::encode(std::u32string_view(cps).substr(b, e - b));
}

Json splitText(const std::string& s, const std::optional<std::string>& sep, int64_t maxSplit) {
    Json parts = Json::array();
    if (sep) {
        // An empty separator would match at `start` without advancing it, so an unlimited split
        // would never end.
        if (sep->empty()) fail("split with an empty separator");
        size_t start = 0;
        // A negative `maxSplit` never counts down to 0 and so means no limit. With a limit of 1,
        // "a,b,c" split on "," gives "a" and "b,c".
        while (maxSplit != 0) {
            size_t at = s.find(*sep, start);
            if (at == std::string::npos) break;
            parts.push_back(s.substr(start, at - start));
            start = at + sep->size();
            --maxSplit;
        }
        parts.push_back(s.substr(start));
        return parts;
    }
    // Without a separator, runs of whitespace act as one and no empty parts arise: blank text
    // gives an empty array, whereas the separator path gives one empty string.
    std::u32string cps = unicode::decode(s);
    size_t i = 0;
    while (i < cps.size()) {
        while (i < cps.size() && isSpace(cps[i])) ++i;
        if (i == cps.size()) break;
        if (maxSplit == 0) {
            size_t e = cps.size();
            while (e > i && isSpace(cps[e - 1])) --e;
            parts.push_back(unicode::encode(std::u32string_view(cps).substr(i, e - i)));
            break;
        }
        size_t j = i;
        while (j < cps.size() && !isSpace(cps[j])) ++j;
        parts.push_back(unicode::encode(std::u32string_view(cps).substr(i, j - i)));
        i = j;
        --maxSplit;
    }
    return parts;
}

std::string mapCase(const std::string& s, bool upper) {
    std::string out = s;
    // The cast to unsigned char is required: toupper and tolower are undefined for negative
    // values, which UTF-8 bytes above 127 become where char is signed.
    for (char& c : out)
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace kit::tokenizers::jinja
