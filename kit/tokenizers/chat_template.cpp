#include "kit/tokenizers/chat_template.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kit/base/text.h"
#include "kit/tokenizers/error.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw ChatTemplateError("chat template: " + message); }

// ---------------------------------------------------------------------------
// Values

struct Value {
    enum class Kind { undefined, data, nameSpace, macro };
    Kind kind = Kind::undefined;
    Json data;
    std::shared_ptr<Json> ns;               // a namespace's attributes (shared: `set ns.x` mutates it)
    const ChatTemplate::Node* macro = nullptr;
    std::string name;                       // an undefined value's name, for messages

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
    if (j.is_number_integer()) return j.get<int64_t>() != 0;
    if (j.is_number_float()) return j.get<double>() != 0.0;
    if (j.is_string()) return !j.get_ref<const std::string&>().empty();
    return !j.empty();
}

std::string formatFloat(double d) {
    std::string s = Json(d).dump();
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string pyStringRepr(const std::string& s) {
    char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == quote) out += std::string("\\") + quote;
        else out.push_back(c);
    }
    return out + quote;
}

/// Python's repr of a value inside a list or dict.
std::string pyRepr(const Json& j) {
    if (j.is_string()) return pyStringRepr(j.get<std::string>());
    if (j.is_null()) return "None";
    if (j.is_boolean()) return j.get<bool>() ? "True" : "False";
    if (j.is_number_float()) return formatFloat(j.get<double>());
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
    if (v.data.is_string()) return v.str();
    return pyRepr(v.data);
}

/// Python's json.dumps(ensure_ascii=False) with its default separators, or indented.
void dumpJson(const Json& j, std::optional<int> indent, int level, std::string& out) {
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<size_t>(*indent * lvl), ' ');
    };
    if (j.is_array() || j.is_object()) {
        bool array = j.is_array();
        if (j.empty()) {
            out += array ? "[]" : "{}";
            return;
        }
        out.push_back(array ? '[' : '{');
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            if (!first) out += indent ? "," : ", ";
            first = false;
            if (indent) newline(level + 1);
            if (!array) out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace) + ": ";
            dumpJson(v, indent, level + 1, out);
        }
        if (indent) newline(level);
        out.push_back(array ? ']' : '}');
        return;
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += formatFloat(d);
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
    if (v.kind == Value::Kind::nameSpace) return *v.ns;
    if (!v.isData()) fail(std::string(what) + " on " + describeKind(v));
    return v.data;
}

// Python string helpers, by code point.
bool isSpace(char32_t c) { return unicode::isWhitespace(c); }

std::string strip(const std::string& s, const std::optional<std::string>& chars, bool left, bool right) {
    std::u32string cps = unicode::decode(s);
    std::u32string set = chars ? unicode::decode(*chars) : std::u32string();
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
        if (sep->empty()) fail("split with an empty separator");
        size_t start = 0;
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
    for (char& c : out) c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ---------------------------------------------------------------------------
// Expression tokens

struct Token {
    enum class Kind { name, string, integer, floating, op, end };
    Kind kind = Kind::end;
    std::string text;
    int64_t integer = 0;
    double floating = 0;
};

std::vector<Token> tokenize(std::string_view src) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        Token t;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) ++j;
            t.kind = Token::Kind::name;
            t.text = src.substr(i, j - i);
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < src.size() && (std::isdigit(static_cast<unsigned char>(src[j])) || src[j] == '_')) ++j;
            bool isFloat = j + 1 < src.size() && src[j] == '.' && std::isdigit(static_cast<unsigned char>(src[j + 1]));
            if (isFloat) {
                ++j;
                while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
            }
            std::string digits;
            for (char d : src.substr(i, j - i))
                if (d != '_') digits.push_back(d);
            try {
                if (isFloat) {
                    t.kind = Token::Kind::floating;
                    t.floating = std::stod(digits);
                } else {
                    t.kind = Token::Kind::integer;
                    t.integer = std::stoll(digits);
                }
            } catch (const std::exception&) {
                fail("number out of range: " + digits);
            }
            i = j;
        } else if (c == '\'' || c == '"') {
            t.kind = Token::Kind::string;
            size_t j = i + 1;
            for (; j < src.size() && src[j] != c; ++j) {
                if (src[j] != '\\' || j + 1 >= src.size()) {
                    t.text.push_back(src[j]);
                    continue;
                }
                char e = src[++j];
                switch (e) {
                    case 'n': t.text.push_back('\n'); break;
                    case 't': t.text.push_back('\t'); break;
                    case 'r': t.text.push_back('\r'); break;
                    case '0': t.text.push_back('\0'); break;
                    case '\\': case '\'': case '"': t.text.push_back(e); break;
                    case 'u':
                    case 'x': {
                        size_t width = e == 'u' ? 4 : 2;
                        if (j + width >= src.size()) fail("truncated escape in a string");
                        char32_t cp = static_cast<char32_t>(std::stoul(std::string(src.substr(j + 1, width)), nullptr, 16));
                        unicode::append(t.text, cp);
                        j += width;
                        break;
                    }
                    default: t.text.push_back('\\'); t.text.push_back(e);
                }
            }
            if (j >= src.size()) fail("unterminated string");
            i = j + 1;
        } else {
            static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "|",
                                        ".", ",", ":", "(", ")", "[", "]", "{", "}", "<", ">", "="};
            t.kind = Token::Kind::op;
            for (const char* op : ops) {
                if (src.substr(i).starts_with(op)) {
                    t.text = op;
                    break;
                }
            }
            if (t.text.empty()) fail(std::string("unexpected character '") + c + "'");
            i += t.text.size();
        }
        tokens.push_back(std::move(t));
    }
    tokens.push_back(Token{});
    return tokens;
}

}  // namespace

// ---------------------------------------------------------------------------
// Syntax tree

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
    enum class Kind { literal, name, attribute, item, slice, call, filter, test, negate, binary, logicalAnd,
                      logicalOr, logicalNot, conditional, list, dict };
    Kind kind;
    Json literal;
    std::string name;                                    // name, attribute, filter, test, operator
    std::vector<ExprPtr> args;                           // operands; for a call, filter or test: positional arguments
    std::vector<std::pair<std::string, ExprPtr>> kwargs;  // keyword arguments
    ExprPtr target;                                      // the called, filtered, tested or accessed value
    bool negated = false;                                // `is not`
};

struct ChatTemplate::Node {
    enum class Kind { sequence, text, output, branch, loop, assign, assignAttribute, macro, loopBreak, loopContinue };
    Kind kind = Kind::sequence;
    std::string text;                                    // text; assign/macro name; attribute
    ExprPtr expr;                                        // output; loop iterable; assigned value; attribute owner
    std::vector<std::pair<ExprPtr, std::shared_ptr<Node>>> branches;  // if/elif conditions and bodies
    std::shared_ptr<Node> body;                          // loop or macro body
    std::shared_ptr<Node> otherwise;                     // else
    std::vector<std::string> names;                      // loop targets, macro parameters
    std::vector<ExprPtr> defaults;                       // macro parameter defaults (null when none)
    ExprPtr filter;                                      // loop `if`
    std::vector<std::shared_ptr<Node>> children;         // sequence
};

namespace {

using Node = ChatTemplate::Node;
using NodePtr = std::shared_ptr<Node>;

std::shared_ptr<Expr> make(Expr::Kind kind, std::vector<ExprPtr> args = {}, std::string name = {}) {
    auto e = std::make_shared<Expr>();
    e->kind = kind;
    e->args = std::move(args);
    e->name = std::move(name);
    return e;
}

class ExprParser {
public:
    explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    /// An expression; `a if b else c` is allowed unless `conditional` is off
    /// (a for loop's iterable, where `if` starts the loop's filter).
    ExprPtr parseExpression(bool conditional = true) {
        Guard guard(*this);
        ExprPtr value = parseOr();
        if (conditional && acceptName("if")) {
            ExprPtr condition = parseOr();
            ExprPtr otherwise = acceptName("else") ? parseExpression() : nullptr;
            auto e = make(Expr::Kind::conditional, {value, condition});
            if (otherwise) e->args.push_back(otherwise);
            return e;
        }
        return value;
    }

    /// An expression, or a tuple of them separated by commas (a list value).
    ExprPtr parseTupleOrExpression() {
        ExprPtr first = parseExpression();
        if (!peekOp(",")) return first;
        std::vector<ExprPtr> items{first};
        while (acceptOp(",")) {
            if (atEnd()) break;
            items.push_back(parseExpression());
        }
        return make(Expr::Kind::list, std::move(items));
    }

    const Token& peek() const { return tokens_[pos_]; }
    bool atEnd() const { return peek().kind == Token::Kind::end; }
    bool peekOp(const char* op) const { return peek().kind == Token::Kind::op && peek().text == op; }
    bool peekName(const char* name) const { return peek().kind == Token::Kind::name && peek().text == name; }
    bool acceptOp(const char* op) {
        if (!peekOp(op)) return false;
        ++pos_;
        return true;
    }
    bool acceptName(const char* name) {
        if (!peekName(name)) return false;
        ++pos_;
        return true;
    }
    void expectOp(const char* op) {
        if (!acceptOp(op)) fail(std::string("expected '") + op + "', found '" + peek().text + "'");
    }
    std::string expectName() {
        if (peek().kind != Token::Kind::name) fail("expected a name, found '" + peek().text + "'");
        return tokens_[pos_++].text;
    }
    void expectEnd() {
        if (!atEnd()) fail("unexpected '" + peek().text + "'");
    }

private:
    struct Guard {
        ExprParser& p;
        explicit Guard(ExprParser& parser) : p(parser) {
            if (++p.depth_ > 200) fail("expression nested too deeply");
        }
        ~Guard() { --p.depth_; }
    };

    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (acceptName("or")) left = make(Expr::Kind::logicalOr, {left, parseAnd()});
        return left;
    }
    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (acceptName("and")) left = make(Expr::Kind::logicalAnd, {left, parseNot()});
        return left;
    }
    ExprPtr parseNot() {
        if (acceptName("not")) {
            Guard guard(*this);
            return make(Expr::Kind::logicalNot, {parseNot()});
        }
        return parseCompare();
    }
    ExprPtr parseCompare() {
        ExprPtr left = parseConcat();
        for (;;) {
            std::string op;
            if (peek().kind == Token::Kind::op &&
                (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == ">" ||
                 peek().text == "<=" || peek().text == ">=")) {
                op = tokens_[pos_++].text;
            } else if (acceptName("in")) {
                op = "in";
            } else if (peekName("not") && tokens_[pos_ + 1].kind == Token::Kind::name && tokens_[pos_ + 1].text == "in") {
                pos_ += 2;
                op = "not in";
            } else {
                return left;
            }
            left = make(Expr::Kind::binary, {left, parseConcat()}, op);
        }
    }
    ExprPtr parseConcat() {
        ExprPtr left = parseAdditive();
        while (acceptOp("~")) left = make(Expr::Kind::binary, {left, parseAdditive()}, "~");
        return left;
    }
    ExprPtr parseAdditive() {
        ExprPtr left = parseMultiplicative();
        while (peekOp("+") || peekOp("-")) {
            std::string op = tokens_[pos_++].text;
            left = make(Expr::Kind::binary, {left, parseMultiplicative()}, op);
        }
        return left;
    }
    ExprPtr parseMultiplicative() {
        ExprPtr left = parsePower();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            std::string op = tokens_[pos_++].text;
            left = make(Expr::Kind::binary, {left, parsePower()}, op);
        }
        return left;
    }
    ExprPtr parsePower() {
        ExprPtr left = parseUnary();
        while (acceptOp("**")) left = make(Expr::Kind::binary, {left, parseUnary()}, "**");
        return left;
    }
    ExprPtr parseUnary() {
        Guard guard(*this);
        if (acceptOp("-")) return parseFilters(make(Expr::Kind::negate, {parseUnary()}));
        if (acceptOp("+")) return parseUnary();
        return parseFilters(parsePostfix(parsePrimary()));
    }

    void parseArguments(Expr& e) {
        // After '(' : positional and keyword arguments up to ')'.
        while (!acceptOp(")")) {
            if (peek().kind == Token::Kind::name && tokens_[pos_ + 1].kind == Token::Kind::op &&
                tokens_[pos_ + 1].text == "=") {
                std::string key = tokens_[pos_].text;
                pos_ += 2;
                e.kwargs.emplace_back(key, parseExpression());
            } else {
                e.args.push_back(parseExpression());
            }
            if (!acceptOp(",")) {
                expectOp(")");
                break;
            }
        }
    }

    ExprPtr parseFilters(ExprPtr value) {
        for (;;) {
            if (acceptOp("|")) {
                auto e = std::make_shared<Expr>();
                e->kind = Expr::Kind::filter;
                e->target = value;
                e->name = expectName();
                if (acceptOp("(")) parseArguments(*e);
                value = e;
            } else if (acceptName("is")) {
                auto e = std::make_shared<Expr>();
                e->kind = Expr::Kind::test;
                e->target = value;
                e->negated = acceptName("not");
                e->name = expectName();
                if (acceptOp("(")) parseArguments(*e);
                value = e;
            } else {
                return value;
            }
        }
    }

    ExprPtr parsePostfix(ExprPtr value) {
        for (;;) {
            if (acceptOp(".")) {
                auto e = make(Expr::Kind::attribute, {}, expectName());
                e->target = value;
                value = e;
            } else if (acceptOp("[")) {
                std::vector<ExprPtr> parts(3);
                bool isSlice = false;
                if (!peekOp(":")) parts[0] = parseExpression();
                if (acceptOp(":")) {
                    isSlice = true;
                    if (!peekOp(":") && !peekOp("]")) parts[1] = parseExpression();
                    if (acceptOp(":") && !peekOp("]")) parts[2] = parseExpression();
                }
                expectOp("]");
                auto e = isSlice ? make(Expr::Kind::slice, parts) : make(Expr::Kind::item, {parts[0]});
                if (!isSlice && !parts[0]) fail("empty subscript");
                std::const_pointer_cast<Expr>(e)->target = value;
                value = e;
            } else if (acceptOp("(")) {
                auto e = std::make_shared<Expr>();
                e->kind = Expr::Kind::call;
                e->target = value;
                parseArguments(*e);
                value = e;
            } else {
                return value;
            }
        }
    }

    ExprPtr parsePrimary() {
        const Token& t = peek();
        auto literal = [&](Json j) {
            ++pos_;
            auto e = make(Expr::Kind::literal);
            std::const_pointer_cast<Expr>(e)->literal = std::move(j);
            return e;
        };
        switch (t.kind) {
            case Token::Kind::string: {
                std::string s = t.text;
                ++pos_;
                while (peek().kind == Token::Kind::string) s += tokens_[pos_++].text;  // adjacent literals join
                auto e = make(Expr::Kind::literal);
                std::const_pointer_cast<Expr>(e)->literal = s;
                return e;
            }
            case Token::Kind::integer: return literal(t.integer);
            case Token::Kind::floating: return literal(t.floating);
            case Token::Kind::name:
                if (t.text == "true" || t.text == "True") return literal(true);
                if (t.text == "false" || t.text == "False") return literal(false);
                if (t.text == "none" || t.text == "None") return literal(nullptr);
                ++pos_;
                return make(Expr::Kind::name, {}, t.text);
            case Token::Kind::op:
                if (acceptOp("(")) {
                    if (acceptOp(")")) return make(Expr::Kind::list);
                    ExprPtr inner = parseTupleOrExpression();
                    expectOp(")");
                    return inner;
                }
                if (acceptOp("[")) {
                    std::vector<ExprPtr> items;
                    while (!acceptOp("]")) {
                        items.push_back(parseExpression());
                        if (!acceptOp(",")) {
                            expectOp("]");
                            break;
                        }
                    }
                    return make(Expr::Kind::list, std::move(items));
                }
                if (acceptOp("{")) {
                    std::vector<ExprPtr> items;  // key, value, key, value, …
                    while (!acceptOp("}")) {
                        items.push_back(parseExpression());
                        expectOp(":");
                        items.push_back(parseExpression());
                        if (!acceptOp(",")) {
                            expectOp("}");
                            break;
                        }
                    }
                    return make(Expr::Kind::dict, std::move(items));
                }
                break;
            case Token::Kind::end: fail("unexpected end of expression");
        }
        fail("unexpected '" + t.text + "'");
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Template source to segments, then to a node tree

struct Segment {
    enum class Kind { text, output, statement };
    Kind kind;
    std::string text;
};

/// Cuts the source into text, {{ }} and {% %} segments and applies the
/// whitespace rules: '-' modifiers, trim_blocks and lstrip_blocks.
std::vector<Segment> segment(std::string_view source) {
    if (source.ends_with('\n')) source.remove_suffix(source.ends_with("\r\n") ? 2 : 1);  // keep_trailing_newline off

    struct Tag {
        Segment::Kind kind;
        bool block;  // statement or comment
        std::string body;
        bool stripBefore, keepBefore, stripAfter, keepAfter;
        bool startsLine;  // only blanks stand between the tag and the start of its line
    };
    std::vector<std::string> texts;  // texts[i] precedes tags[i]; one more text at the end
    std::vector<Tag> tags;

    size_t pos = 0;
    for (;;) {
        size_t open = std::string_view::npos;
        for (size_t at = source.find('{', pos); at != std::string_view::npos; at = source.find('{', at + 1)) {
            if (at + 1 < source.size() && (source[at + 1] == '{' || source[at + 1] == '%' || source[at + 1] == '#')) {
                open = at;
                break;
            }
        }
        if (open == std::string_view::npos) {
            texts.emplace_back(source.substr(pos));
            break;
        }
        texts.emplace_back(source.substr(pos, open - pos));
        char type = source[open + 1];
        const char closing = type == '{' ? '}' : type;
        size_t i = open + 2;
        Tag tag{type == '{' ? Segment::Kind::output : Segment::Kind::statement, type != '{', {}, false, false, false, false,
                true};
        for (size_t k = open; k > 0 && source[k - 1] != '\n'; --k) {
            if (source[k - 1] != ' ' && source[k - 1] != '\t') {
                tag.startsLine = false;
                break;
            }
        }
        if (i < source.size() && source[i] == '-') tag.stripBefore = true, ++i;
        else if (i < source.size() && source[i] == '+') tag.keepBefore = true, ++i;
        size_t close = std::string_view::npos;
        if (type == '#') {
            close = source.find("#}", i);
        } else {
            char quote = 0;
            for (size_t k = i; k + 1 < source.size(); ++k) {
                char c = source[k];
                if (quote) {
                    if (c == '\\') ++k;
                    else if (c == quote) quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == closing && source[k + 1] == '}') {
                    close = k;
                    break;
                }
            }
        }
        if (close == std::string_view::npos) fail("unclosed tag");
        size_t bodyEnd = close;
        if (bodyEnd > i && source[bodyEnd - 1] == '-') tag.stripAfter = true, --bodyEnd;
        else if (bodyEnd > i && source[bodyEnd - 1] == '+') tag.keepAfter = true, --bodyEnd;
        if (type != '#') tag.body = std::string(source.substr(i, bodyEnd - i));
        else tag.kind = Segment::Kind::text;  // a comment leaves nothing behind
        tags.push_back(std::move(tag));
        pos = close + 2;
    }

    for (size_t t = 0; t < tags.size(); ++t) {
        std::string& before = texts[t];
        std::string& after = texts[t + 1];
        const Tag& tag = tags[t];
        if (tag.stripBefore) {
            while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.pop_back();
        } else if (tag.block && !tag.keepBefore && tag.startsLine) {
            while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
        }
        if (tag.stripAfter) {
            size_t k = 0;
            while (k < after.size() && std::isspace(static_cast<unsigned char>(after[k]))) ++k;
            after.erase(0, k);
        } else if (tag.block && !tag.keepAfter) {
            if (after.starts_with("\r\n")) after.erase(0, 2);
            else if (after.starts_with('\n')) after.erase(0, 1);
        }
    }

    std::vector<Segment> segments;
    for (size_t t = 0; t <= tags.size(); ++t) {
        if (!texts[t].empty()) segments.push_back({Segment::Kind::text, texts[t]});
        if (t < tags.size() && tags[t].kind != Segment::Kind::text) segments.push_back({tags[t].kind, tags[t].body});
    }
    return segments;
}

class TemplateParser {
public:
    explicit TemplateParser(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    NodePtr parse() {
        std::string stop;
        NodePtr root = parseBody({}, stop);
        if (!stop.empty()) fail("unexpected {% " + stop + " %}");
        return root;
    }

private:
    /// Parses nodes until a statement whose keyword is in `stops` (returned in `stop`).
    NodePtr parseBody(const std::vector<std::string>& stops, std::string& stop, ExprParser** stopParser = nullptr) {
        auto seq = std::make_shared<Node>();
        seq->kind = Node::Kind::sequence;
        while (index_ < segments_.size()) {
            const Segment& s = segments_[index_++];
            if (s.kind == Segment::Kind::text) {
                auto n = std::make_shared<Node>();
                n->kind = Node::Kind::text;
                n->text = s.text;
                seq->children.push_back(n);
                continue;
            }
            parsers_.push_back(std::make_unique<ExprParser>(tokenize(s.text)));
            ExprParser& p = *parsers_.back();
            if (s.kind == Segment::Kind::output) {
                auto n = std::make_shared<Node>();
                n->kind = Node::Kind::output;
                n->expr = p.parseTupleOrExpression();
                p.expectEnd();
                seq->children.push_back(n);
                continue;
            }
            std::string keyword = p.expectName();
            if (std::find(stops.begin(), stops.end(), keyword) != stops.end()) {
                stop = keyword;
                if (stopParser) *stopParser = &p;
                return seq;
            }
            seq->children.push_back(parseStatement(keyword, p));
        }
        if (!stops.empty()) fail("missing {% " + stops.back() + " %}");
        return seq;
    }

    NodePtr parseStatement(const std::string& keyword, ExprParser& p) {
        auto n = std::make_shared<Node>();
        std::string stop;
        if (keyword == "if") {
            n->kind = Node::Kind::branch;
            ExprPtr condition = p.parseTupleOrExpression();
            p.expectEnd();
            for (;;) {
                ExprParser* next = nullptr;
                NodePtr body = parseBody({"elif", "else", "endif"}, stop, &next);
                n->branches.emplace_back(condition, body);
                if (stop == "elif") {
                    condition = next->parseTupleOrExpression();
                    next->expectEnd();
                    continue;
                }
                next->expectEnd();
                if (stop == "else") {
                    n->otherwise = parseBody({"endif"}, stop, &next);
                    next->expectEnd();
                }
                return n;
            }
        }
        if (keyword == "for") {
            n->kind = Node::Kind::loop;
            do n->names.push_back(p.expectName());
            while (p.acceptOp(","));
            if (!p.acceptName("in")) fail("expected 'in' in a for loop");
            n->expr = p.parseExpression(false);
            if (p.acceptName("if")) n->filter = p.parseExpression();
            p.acceptName("recursive");
            p.expectEnd();
            ExprParser* next = nullptr;
            n->body = parseBody({"else", "endfor"}, stop, &next);
            next->expectEnd();
            if (stop == "else") {
                n->otherwise = parseBody({"endfor"}, stop, &next);
                next->expectEnd();
            }
            return n;
        }
        if (keyword == "set") {
            std::string name = p.expectName();
            if (p.acceptOp(".")) {
                n->kind = Node::Kind::assignAttribute;
                n->names = {name};
                n->text = p.expectName();
            } else {
                n->kind = Node::Kind::assign;
                n->names = {name};
                while (p.acceptOp(",")) n->names.push_back(p.expectName());
            }
            if (!p.acceptOp("=")) fail("{% set %} blocks are not supported");
            n->expr = p.parseTupleOrExpression();
            p.expectEnd();
            return n;
        }
        if (keyword == "macro") {
            n->kind = Node::Kind::macro;
            n->text = p.expectName();
            p.expectOp("(");
            while (!p.acceptOp(")")) {
                n->names.push_back(p.expectName());
                n->defaults.push_back(p.acceptOp("=") ? p.parseExpression() : nullptr);
                if (!p.acceptOp(",")) {
                    p.expectOp(")");
                    break;
                }
            }
            p.expectEnd();
            ExprParser* next = nullptr;
            n->body = parseBody({"endmacro"}, stop, &next);
            next->expectEnd();
            return n;
        }
        if (keyword == "break" || keyword == "continue") {
            p.expectEnd();
            n->kind = keyword == "break" ? Node::Kind::loopBreak : Node::Kind::loopContinue;
            return n;
        }
        if (keyword == "generation") {
            p.expectEnd();
            ExprParser* next = nullptr;
            NodePtr body = parseBody({"endgeneration"}, stop, &next);
            next->expectEnd();
            return body;
        }
        fail("unsupported statement {% " + keyword + " %}");
    }

    std::vector<Segment> segments_;
    size_t index_ = 0;
    std::vector<std::unique_ptr<ExprParser>> parsers_;
};

// ---------------------------------------------------------------------------
// Rendering

struct BreakSignal {};
struct ContinueSignal {};

class Renderer {
public:
    Renderer(const ChatTemplate::Limits& limits, const Json& context) : limits_(limits) {
        scopes_.emplace_back();
        if (!context.is_object()) fail("the context is not an object");
        for (const auto& [k, v] : context.items()) scopes_.back()[k] = Value::of(v);
    }

    void render(const Node& node, std::string& out) {
        switch (node.kind) {
            case Node::Kind::sequence:
                for (const auto& child : node.children) render(*child, out);
                return;
            case Node::Kind::text: write(out, node.text); return;
            case Node::Kind::output: write(out, toText(eval(*node.expr))); return;
            case Node::Kind::branch:
                for (const auto& [condition, body] : node.branches) {
                    if (truthy(eval(*condition))) {
                        render(*body, out);
                        return;
                    }
                }
                if (node.otherwise) render(*node.otherwise, out);
                return;
            case Node::Kind::loop: renderLoop(node, out); return;
            case Node::Kind::assign: {
                Value value = eval(*node.expr);
                if (node.names.size() == 1) {
                    scopes_.back()[node.names[0]] = value;
                    return;
                }
                Json items = dataOf(value, "unpacking");
                if (!items.is_array() || items.size() != node.names.size()) fail("cannot unpack into the set targets");
                for (size_t i = 0; i < node.names.size(); ++i) scopes_.back()[node.names[i]] = Value::of(items[i]);
                return;
            }
            case Node::Kind::assignAttribute: {
                Value owner = lookup(node.names[0]);
                if (owner.kind != Value::Kind::nameSpace) fail("cannot assign an attribute of '" + node.names[0] + "'");
                Value value = eval(*node.expr);
                (*owner.ns)[node.text] = dataOf(value, "assignment");
                return;
            }
            case Node::Kind::macro: {
                Value m;
                m.kind = Value::Kind::macro;
                m.macro = &node;
                scopes_.back()[node.text] = m;
                return;
            }
            case Node::Kind::loopBreak: throw BreakSignal{};
            case Node::Kind::loopContinue: throw ContinueSignal{};
        }
    }

private:
    void write(std::string& out, const std::string& text) {
        if (out.size() + text.size() > limits_.maxOutputBytes) fail("rendered text exceeds its size limit");
        out += text;
    }

    void count() {
        if (++iterations_ > limits_.maxIterations) fail("loop iterations exceed their limit");
    }

    Value lookup(const std::string& name) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            auto found = it->find(name);
            if (found != it->end()) return found->second;
        }
        return Value::undefinedNamed(name);
    }

    Json iterableItems(const Value& v) {
        if (v.isUndefined()) return Json::array();
        Json data = dataOf(v, "iteration");
        if (data.is_array()) return data;
        Json items = Json::array();
        if (data.is_object()) {
            for (const auto& [k, _] : data.items()) items.push_back(k);
        } else if (data.is_string()) {
            for (char32_t c : unicode::decode(data.get<std::string>())) items.push_back(unicode::encode(std::u32string(1, c)));
        } else {
            fail(std::string("cannot iterate over ") + data.type_name());
        }
        return items;
    }

    void bindTargets(std::unordered_map<std::string, Value>& scope, const std::vector<std::string>& names, const Json& item) {
        if (names.size() == 1) {
            scope[names[0]] = Value::of(item);
            return;
        }
        if (!item.is_array() || item.size() != names.size()) fail("cannot unpack a loop item into the loop targets");
        for (size_t i = 0; i < names.size(); ++i) scope[names[i]] = Value::of(item[i]);
    }

    void renderLoop(const Node& node, std::string& out) {
        Json all = iterableItems(eval(*node.expr));
        Json items = Json::array();
        if (node.filter) {
            for (const Json& item : all) {
                count();
                scopes_.emplace_back();
                bindTargets(scopes_.back(), node.names, item);
                bool keep = truthy(eval(*node.filter));
                scopes_.pop_back();
                if (keep) items.push_back(item);
            }
        } else {
            items = std::move(all);
        }
        const int64_t length = static_cast<int64_t>(items.size());
        for (int64_t i = 0; i < length; ++i) {
            count();
            scopes_.emplace_back();
            auto& scope = scopes_.back();
            bindTargets(scope, node.names, items[i]);
            Json loop = {{"index", i + 1},         {"index0", i},          {"revindex", length - i},
                         {"revindex0", length - i - 1}, {"first", i == 0}, {"last", i == length - 1},
                         {"length", length}};
            if (i > 0) loop["previtem"] = items[i - 1];
            if (i + 1 < length) loop["nextitem"] = items[i + 1];
            scope["loop"] = Value::of(std::move(loop));
            bool stop = false;
            try {
                render(*node.body, out);
            } catch (const BreakSignal&) {
                stop = true;
            } catch (const ContinueSignal&) {
            }
            scopes_.pop_back();
            if (stop) break;
        }
        if (length == 0 && node.otherwise) render(*node.otherwise, out);
    }

    // Expressions -----------------------------------------------------------

    Value eval(const Expr& e) {
        switch (e.kind) {
            case Expr::Kind::literal: return Value::of(e.literal);
            case Expr::Kind::name: return lookup(e.name);
            case Expr::Kind::attribute: return member(eval(*e.target), Json(e.name), e.name);
            case Expr::Kind::item: {
                Value key = eval(*e.args[0]);
                return member(eval(*e.target), dataOf(key, "subscript"), "[" + toText(key) + "]");
            }
            case Expr::Kind::slice: return slice(e);
            case Expr::Kind::call: return call(e);
            case Expr::Kind::filter: return filter(e);
            case Expr::Kind::test: {
                bool result = test(e);
                return Value::of(e.negated ? !result : result);
            }
            case Expr::Kind::negate: {
                Json v = dataOf(eval(*e.args[0]), "negation");
                if (v.is_number_integer()) return Value::of(-v.get<int64_t>());
                if (v.is_number()) return Value::of(-v.get<double>());
                fail("cannot negate a " + std::string(v.type_name()));
            }
            case Expr::Kind::logicalAnd: {
                Value left = eval(*e.args[0]);
                return truthy(left) ? eval(*e.args[1]) : left;
            }
            case Expr::Kind::logicalOr: {
                Value left = eval(*e.args[0]);
                return truthy(left) ? left : eval(*e.args[1]);
            }
            case Expr::Kind::logicalNot: return Value::of(!truthy(eval(*e.args[0])));
            case Expr::Kind::conditional:
                if (truthy(eval(*e.args[1]))) return eval(*e.args[0]);
                return e.args.size() > 2 ? eval(*e.args[2]) : Value();
            case Expr::Kind::list: {
                Json list = Json::array();
                for (const auto& item : e.args) list.push_back(dataOf(eval(*item), "a list item"));
                return Value::of(std::move(list));
            }
            case Expr::Kind::dict: {
                Json dict = Json::object();
                for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
                    Json key = dataOf(eval(*e.args[i]), "a dict key");
                    dict[key.is_string() ? key.get<std::string>() : pyRepr(key)] = dataOf(eval(*e.args[i + 1]), "a dict value");
                }
                return Value::of(std::move(dict));
            }
            case Expr::Kind::binary: return binary(e.name, eval(*e.args[0]), eval(*e.args[1]));
        }
        fail("unknown expression");
    }

    Value member(const Value& owner, const Json& key, const std::string& label) {
        if (owner.isUndefined()) fail(describeKind(owner) + " has no attribute " + label);
        Json data = owner.kind == Value::Kind::nameSpace ? *owner.ns : dataOf(owner, "attribute access");
        if (data.is_object() && key.is_string()) {
            auto it = data.find(key.get<std::string>());
            if (it != data.end()) return Value::of(*it);
        } else if ((data.is_array() || data.is_string()) && key.is_number_integer()) {
            int64_t i = key.get<int64_t>();
            if (data.is_array()) {
                int64_t n = static_cast<int64_t>(data.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) return Value::of(data[static_cast<size_t>(i)]);
            } else {
                std::u32string cps = unicode::decode(data.get<std::string>());
                int64_t n = static_cast<int64_t>(cps.size());
                if (i < 0) i += n;
                if (i >= 0 && i < n) return Value::of(unicode::encode(std::u32string(1, cps[static_cast<size_t>(i)])));
            }
        }
        return Value::undefinedNamed(label);
    }

    Value slice(const Expr& e) {
        Json data = dataOf(eval(*e.target), "slicing");
        auto bound = [&](const ExprPtr& x) -> std::optional<int64_t> {
            if (!x) return std::nullopt;
            Json v = dataOf(eval(*x), "a slice bound");
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_integer()) fail("slice bounds must be integers");
            return v.get<int64_t>();
        };
        std::optional<int64_t> start = bound(e.args[0]), stop = bound(e.args[1]), stepValue = bound(e.args[2]);
        int64_t step = stepValue.value_or(1);
        if (step == 0) fail("slice step cannot be zero");

        std::u32string cps;
        bool text = data.is_string();
        if (text) cps = unicode::decode(data.get<std::string>());
        else if (!data.is_array()) fail(std::string("cannot slice a ") + data.type_name());
        int64_t n = text ? static_cast<int64_t>(cps.size()) : static_cast<int64_t>(data.size());
        auto clamp = [&](std::optional<int64_t> v, int64_t fallback) {
            if (!v) return fallback;
            int64_t x = *v < 0 ? *v + n : *v;
            if (step > 0) return std::clamp<int64_t>(x, 0, n);
            return std::clamp<int64_t>(x, -1, n - 1);
        };
        int64_t from = clamp(start, step > 0 ? 0 : n - 1);
        int64_t to = clamp(stop, step > 0 ? n : -1);
        Json list = Json::array();
        std::u32string picked;
        for (int64_t i = from; step > 0 ? i < to : i > to; i += step) {
            if (text) picked.push_back(cps[static_cast<size_t>(i)]);
            else list.push_back(data[static_cast<size_t>(i)]);
        }
        return text ? Value::of(unicode::encode(picked)) : Value::of(std::move(list));
    }

    struct Arguments {
        std::vector<Value> positional;
        std::map<std::string, Value> named;

        const Value* get(size_t index, const char* name) const {
            if (index < positional.size()) return &positional[index];
            auto it = named.find(name);
            return it == named.end() ? nullptr : &it->second;
        }
        std::optional<std::string> text(size_t index, const char* name) const {
            const Value* v = get(index, name);
            if (!v || (v->isData() && v->data.is_null())) return std::nullopt;
            if (!v->isString()) fail(std::string("argument '") + name + "' must be a string");
            return v->str();
        }
        std::optional<int64_t> integer(size_t index, const char* name) const {
            const Value* v = get(index, name);
            if (!v || (v->isData() && v->data.is_null())) return std::nullopt;
            if (!v->isData() || !v->data.is_number_integer()) fail(std::string("argument '") + name + "' must be an integer");
            return v->data.get<int64_t>();
        }
    };

    Arguments arguments(const Expr& e) {
        Arguments a;
        for (const auto& x : e.args) a.positional.push_back(eval(*x));
        for (const auto& [k, x] : e.kwargs) a.named[k] = eval(*x);
        return a;
    }

    Value call(const Expr& e) {
        const Expr& callee = *e.target;
        if (callee.kind == Expr::Kind::attribute) {
            Value owner = eval(*callee.target);
            if (owner.isData() && (owner.data.is_string() || owner.data.is_object()))
                return method(owner.data, callee.name, arguments(e));
        }
        if (callee.kind == Expr::Kind::name && lookup(callee.name).isUndefined()) {
            Arguments a = arguments(e);
            if (callee.name == "raise_exception") {
                std::optional<std::string> message = a.positional.empty() ? std::nullopt : std::optional(toText(a.positional[0]));
                throw ChatTemplateError(message.value_or("raise_exception called"));
            }
            if (callee.name == "namespace") {
                Value ns;
                ns.kind = Value::Kind::nameSpace;
                ns.ns = std::make_shared<Json>(Json::object());
                for (const auto& [k, v] : a.named) (*ns.ns)[k] = dataOf(v, "a namespace attribute");
                return ns;
            }
            if (callee.name == "range") return range(a);
            fail("'" + callee.name + "' is undefined");
        }
        Value target = eval(callee);
        if (target.kind != Value::Kind::macro) fail(describeKind(target) + " is not callable");
        return callMacro(*target.macro, arguments(e));
    }

    Value range(const Arguments& a) {
        std::vector<int64_t> v;
        for (const Value& x : a.positional) {
            if (!x.isData() || !x.data.is_number_integer()) fail("range() takes integers");
            v.push_back(x.data.get<int64_t>());
        }
        if (v.empty() || v.size() > 3) fail("range() takes one to three arguments");
        int64_t start = v.size() > 1 ? v[0] : 0, stop = v.size() > 1 ? v[1] : v[0], step = v.size() > 2 ? v[2] : 1;
        if (step == 0) fail("range() step cannot be zero");
        double count = std::ceil((static_cast<double>(stop) - static_cast<double>(start)) / static_cast<double>(step));
        if (count > static_cast<double>(limits_.maxIterations)) fail("range() exceeds the loop limit");
        Json list = Json::array();
        for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) list.push_back(i);
        return Value::of(std::move(list));
    }

    Value callMacro(const Node& macro, const Arguments& a) {
        if (depth_ >= limits_.maxCallDepth) fail("macro calls nested too deeply");
        std::unordered_map<std::string, Value> locals;
        for (size_t i = 0; i < macro.names.size(); ++i) {
            const Value* given = a.get(i, macro.names[i].c_str());
            if (given) locals[macro.names[i]] = *given;
            else if (macro.defaults[i]) locals[macro.names[i]] = eval(*macro.defaults[i]);
            else locals[macro.names[i]] = Value::undefinedNamed(macro.names[i]);
        }
        // A macro sees the template's top-level names and its own parameters.
        std::vector<std::unordered_map<std::string, Value>> saved(scopes_.begin() + 1, scopes_.end());
        scopes_.resize(1);
        scopes_.push_back(std::move(locals));
        ++depth_;
        std::string out;
        try {
            render(*macro.body, out);
        } catch (...) {
            --depth_;
            scopes_.resize(1);
            scopes_.insert(scopes_.end(), saved.begin(), saved.end());
            throw;
        }
        --depth_;
        scopes_.resize(1);
        scopes_.insert(scopes_.end(), saved.begin(), saved.end());
        return Value::of(out);
    }

    Value method(const Json& owner, const std::string& name, const Arguments& a) {
        if (owner.is_object()) {
            if (name == "items") {
                Json items = Json::array();
                for (const auto& [k, v] : owner.items()) items.push_back(Json::array({k, v}));
                return Value::of(std::move(items));
            }
            if (name == "keys" || name == "values") {
                Json items = Json::array();
                for (const auto& [k, v] : owner.items()) items.push_back(name == "keys" ? Json(k) : v);
                return Value::of(std::move(items));
            }
            if (name == "get") {
                std::optional<std::string> key = a.text(0, "key");
                if (key) {
                    auto it = owner.find(*key);
                    if (it != owner.end()) return Value::of(*it);
                }
                const Value* fallback = a.get(1, "default");
                return fallback ? *fallback : Value::of(nullptr);
            }
            fail("unknown dict method '" + name + "'");
        }
        const std::string& s = owner.get_ref<const std::string&>();
        if (name == "startswith" || name == "endswith") {
            const Value* arg = a.get(0, "prefix");
            if (!arg || !arg->isData()) fail(name + "() needs an argument");
            std::vector<std::string> options;
            if (arg->data.is_string()) options.push_back(arg->str());
            else if (arg->data.is_array())
                for (const auto& o : arg->data) options.push_back(o.is_string() ? o.get<std::string>() : "");
            bool result = std::any_of(options.begin(), options.end(), [&](const std::string& o) {
                return name == "startswith" ? s.starts_with(o) : s.ends_with(o);
            });
            return Value::of(result);
        }
        if (name == "strip") return Value::of(strip(s, a.text(0, "chars"), true, true));
        if (name == "lstrip") return Value::of(strip(s, a.text(0, "chars"), true, false));
        if (name == "rstrip") return Value::of(strip(s, a.text(0, "chars"), false, true));
        if (name == "split") return Value::of(splitText(s, a.text(0, "sep"), a.integer(1, "maxsplit").value_or(-1)));
        if (name == "lower") return Value::of(mapCase(s, false));
        if (name == "upper") return Value::of(mapCase(s, true));
        if (name == "replace") {
            std::optional<std::string> from = a.text(0, "old"), to = a.text(1, "new");
            if (!from || !to) fail("replace() needs two strings");
            return Value::of(kit::replaceAll(s, *from, *to));
        }
        fail("unknown string method '" + name + "'");
    }

    Value filter(const Expr& e) {
        Value input = eval(*e.target);
        Arguments a = arguments(e);
        const std::string& f = e.name;
        if (f == "default" || f == "d") {
            const Value* fallback = a.get(0, "default_value");
            bool boolean = a.get(1, "boolean") && truthy(*a.get(1, "boolean"));
            bool useFallback = input.isUndefined() || (boolean && !truthy(input));
            return useFallback ? (fallback ? *fallback : Value::of("")) : input;
        }
        if (f == "tojson") {
            std::string out;
            dumpJson(dataOf(input, "tojson"), a.integer(0, "indent"), 0, out);
            return Value::of(out);
        }
        if (f == "string") return Value::of(toText(input));
        if (f == "safe" || f == "e" || f == "escape") return input;
        if (f == "length" || f == "count") {
            if (input.isUndefined()) return Value::of(0);
            Json d = dataOf(input, f.c_str());
            if (d.is_string()) return Value::of(static_cast<int64_t>(unicode::decode(d.get<std::string>()).size()));
            if (d.is_array() || d.is_object()) return Value::of(static_cast<int64_t>(d.size()));
            fail("length of a " + std::string(d.type_name()));
        }
        if (f == "items") return method(input.isUndefined() ? Json::object() : dataOf(input, "items"), "items", a);
        if (f == "list") return Value::of(iterableItems(input));
        if (f == "trim") return Value::of(strip(toText(input), a.text(0, "chars"), true, true));
        if (f == "lower" || f == "upper") return Value::of(mapCase(toText(input), f == "upper"));
        if (f == "first" || f == "last") {
            Json items = iterableItems(input);
            if (items.empty()) return Value();
            return Value::of(f == "first" ? items.front() : items.back());
        }
        if (f == "reverse") {
            if (input.isString()) {
                std::u32string cps = unicode::decode(input.str());
                std::reverse(cps.begin(), cps.end());
                return Value::of(unicode::encode(cps));
            }
            Json items = iterableItems(input);
            std::reverse(items.begin(), items.end());
            return Value::of(std::move(items));
        }
        if (f == "join") {
            std::string separator = a.text(0, "d").value_or("");
            std::string out;
            bool first = true;
            for (const Json& item : iterableItems(input)) {
                out += (first ? "" : separator) + toText(Value::of(item));
                first = false;
            }
            return Value::of(out);
        }
        if (f == "replace") {
            std::optional<std::string> from = a.text(0, "old"), to = a.text(1, "new");
            if (!from || !to) fail("replace needs two strings");
            return Value::of(kit::replaceAll(toText(input), *from, *to));
        }
        if (f == "int") {
            Json d = dataOf(input, "int");
            if (d.is_number()) return Value::of(static_cast<int64_t>(d.get<double>()));
            if (d.is_string()) {
                try {
                    return Value::of(static_cast<int64_t>(std::stoll(d.get<std::string>())));
                } catch (const std::exception&) {
                }
            }
            return Value::of(0);
        }
        fail("unknown filter '" + f + "'");
    }

    bool test(const Expr& e) {
        Value v = eval(*e.target);
        const std::string& t = e.name;
        if (t == "defined") return !v.isUndefined();
        if (t == "undefined") return v.isUndefined();
        if (v.isUndefined()) return false;
        if (!v.isData()) return t == "mapping" && v.kind == Value::Kind::nameSpace;
        const Json& d = v.data;
        if (t == "none") return d.is_null();
        if (t == "string") return d.is_string();
        if (t == "number") return d.is_number();
        if (t == "integer") return d.is_number_integer();
        if (t == "float") return d.is_number_float();
        if (t == "boolean") return d.is_boolean();
        if (t == "true") return d.is_boolean() && d.get<bool>();
        if (t == "false") return d.is_boolean() && !d.get<bool>();
        if (t == "mapping") return d.is_object();
        if (t == "sequence" || t == "iterable") return d.is_array() || d.is_string() || d.is_object();
        if (t == "even" || t == "odd") {
            if (!d.is_number_integer()) fail("'" + t + "' needs an integer");
            return (d.get<int64_t>() % 2 == 0) == (t == "even");
        }
        if (t == "eq" || t == "equalto" || t == "sameas" || t == "ne") {
            if (e.args.empty()) fail("'" + t + "' needs an argument");
            bool equal = truthy(binary("==", v, eval(*e.args[0])));
            return t == "ne" ? !equal : equal;
        }
        fail("unknown test '" + t + "'");
    }

    Value binary(const std::string& op, const Value& left, const Value& right) {
        if (op == "~") return Value::of(toText(left) + toText(right));
        if (op == "==" || op == "!=") {
            bool equal = left.isUndefined() || right.isUndefined()
                             ? left.isUndefined() && right.isUndefined()
                             : (left.isData() && right.isData() && left.data == right.data);
            return Value::of(op == "==" ? equal : !equal);
        }
        if (op == "in" || op == "not in") {
            Json haystack = dataOf(right, "'in'");
            Json needle = dataOf(left, "'in'");
            bool found = false;
            if (haystack.is_string()) {
                if (!needle.is_string()) fail("'in <string>' needs a string on the left");
                found = haystack.get<std::string>().find(needle.get<std::string>()) != std::string::npos;
            } else if (haystack.is_array()) {
                found = std::find(haystack.begin(), haystack.end(), needle) != haystack.end();
            } else if (haystack.is_object()) {
                found = needle.is_string() && haystack.contains(needle.get<std::string>());
            } else {
                fail(std::string("'in' on a ") + haystack.type_name());
            }
            return Value::of(op == "in" ? found : !found);
        }
        Json l = dataOf(left, ("'" + op + "'").c_str());
        Json r = dataOf(right, ("'" + op + "'").c_str());
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            bool numbers = l.is_number() && r.is_number();
            if (!numbers && !(l.is_string() && r.is_string())) fail("cannot compare " + std::string(l.type_name()) + " and " + r.type_name());
            int order = numbers ? (l.get<double>() < r.get<double>() ? -1 : l.get<double>() > r.get<double>() ? 1 : 0)
                                : l.get<std::string>().compare(r.get<std::string>());
            bool result = op == "<" ? order < 0 : op == ">" ? order > 0 : op == "<=" ? order <= 0 : order >= 0;
            return Value::of(result);
        }
        if (op == "+") {
            if (l.is_string() && r.is_string()) {
                if (l.get_ref<const std::string&>().size() + r.get_ref<const std::string&>().size() > limits_.maxOutputBytes)
                    fail("string exceeds the size limit");
                return Value::of(l.get<std::string>() + r.get<std::string>());
            }
            if (l.is_array() && r.is_array()) {
                Json joined = l;
                joined.insert(joined.end(), r.begin(), r.end());
                return Value::of(std::move(joined));
            }
        }
        if (!l.is_number() || !r.is_number() || l.is_boolean() || r.is_boolean())
            fail("unsupported operands for '" + op + "': " + l.type_name() + " and " + r.type_name());
        bool integers = l.is_number_integer() && r.is_number_integer();
        if (integers && op != "/" && op != "**") {
            int64_t a = l.get<int64_t>(), b = r.get<int64_t>();
            if (op == "+") return Value::of(a + b);
            if (op == "-") return Value::of(a - b);
            if (op == "*") return Value::of(a * b);
            if (b == 0) fail("division by zero");
            int64_t q = a / b, m = a % b;
            if (m != 0 && ((m < 0) != (b < 0))) {
                --q;
                m += b;
            }
            return Value::of(op == "//" ? q : m);
        }
        double a = l.get<double>(), b = r.get<double>();
        if (op == "+") return Value::of(a + b);
        if (op == "-") return Value::of(a - b);
        if (op == "*") return Value::of(a * b);
        if (op == "**") return Value::of(std::pow(a, b));
        if (b == 0) fail("division by zero");
        if (op == "/") return Value::of(a / b);
        if (op == "//") return Value::of(std::floor(a / b));
        return Value::of(a - std::floor(a / b) * b);
    }

    const ChatTemplate::Limits& limits_;
    std::vector<std::unordered_map<std::string, Value>> scopes_;
    size_t iterations_ = 0;
    int depth_ = 0;
};

}  // namespace

ChatTemplate::ChatTemplate(std::string_view source) : ChatTemplate(source, Limits{}) {}

ChatTemplate::ChatTemplate(std::string_view source, Limits limits) : limits_(limits) {
    root_ = TemplateParser(segment(source)).parse();
}

std::string ChatTemplate::render(const Json& context) const {
    Renderer renderer(limits_, context);
    std::string out;
    try {
        renderer.render(*root_, out);
    } catch (const BreakSignal&) {
        fail("{% break %} outside a loop");
    } catch (const ContinueSignal&) {
        fail("{% continue %} outside a loop");
    }
    return out;
}

}  // namespace kit::tokenizers
