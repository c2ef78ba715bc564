/*
 * Splits a template into text, output and statement segments, and splits the inside of a tag into
 * tokens. `segment` works in three passes: it collects tags and the texts between them, trims the
 * texts by the rules of the tags on either side, then drops what is empty and emits the rest in
 * order. `tokenize` is a separate step over one piece of source without its delimiters. Both
 * report malformed input through `fail`.
 */
#include "kit/tokenizers/chat_template/lexer.h"

#include <cctype>

#include "kit/tokenizers/chat_template/values.h"
#include "kit/tokenizers/unicode.h"

namespace kit::tokenizers::jinja {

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
        // A brace not followed by `{`, `%` or `#` is ordinary text, so the search goes on behind
        // it.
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
        Tag tag{type == '{' ? Segment::Kind::output : Segment::Kind::statement,
                type != '{',
                {},
                false,
                false,
                false,
                false,
                true};
        // This looks at the source rather than at the trimmed text, because trimming may remove
        // the newline that shows where the line starts. An earlier tag on the same line ends in
        // `}`, which clears the flag.
        for (size_t k = open; k > 0 && source[k - 1] != '\n'; --k) {
            if (source[k - 1] != ' ' && source[k - 1] != '\t') {
                tag.startsLine = false;
                break;
            }
        }
        if (i < source.size() && source[i] == '-')
            tag.stripBefore = true, ++i;
        else if (i < source.size() && source[i] == '+')
            tag.keepBefore = true, ++i;
        size_t close = std::string_view::npos;
        // Quotes mean nothing in a comment, so an apostrophe there cannot hide the closing `#}`.
        if (type == '#') {
            close = source.find("#}", i);
        } else {
            char quote = 0;
            // Closing marks inside a string literal do not end the tag: in `{{ '}}' }}` the second
            // pair does. A backslash skips the next character, so an escaped quote does not end
            // the string.
            for (size_t k = i; k + 1 < source.size(); ++k) {
                char c = source[k];
                if (quote) {
                    if (c == '\\')
                        ++k;
                    else if (c == quote)
                        quote = 0;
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
        // `bodyEnd > i` keeps the single dash of `{%-%}`, already read as the opening sign, from
        // counting as the closing one too.
        if (bodyEnd > i && source[bodyEnd - 1] == '-')
            tag.stripAfter = true, --bodyEnd;
        else if (bodyEnd > i && source[bodyEnd - 1] == '+')
            tag.keepAfter = true, --bodyEnd;
        // The text kind only marks the tag to be left out of the segments; the comment still takes
        // part in the trimming as a block.
        if (type != '#')
            tag.body = std::string(source.substr(i, bodyEnd - i));
        else
            tag.kind = Segment::Kind::text;  // a comment leaves nothing behind
        tags.push_back(std::move(tag));
        pos = close + 2;
    }

    // Trimming waits until all tags are known, since a text can be cut at its front by the tag
    // before it and at its end by the tag after it. In `{% if a %}`, newline, two spaces, `{{ x
    // }}`, the newline goes but the spaces stay, because an output tag is not a block.
    for (size_t t = 0; t < tags.size(); ++t) {
        std::string& before = texts[t];
        std::string& after = texts[t + 1];
        const Tag& tag = tags[t];
        // A minus sign removes all white space, newlines included. Without a sign, a block tag
        // that starts its line loses just its indentation.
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
            if (after.starts_with("\r\n"))
                after.erase(0, 2);
            else if (after.starts_with('\n'))
                after.erase(0, 1);
        }
    }

    std::vector<Segment> segments;
    for (size_t t = 0; t <= tags.size(); ++t) {
        if (!texts[t].empty()) segments.push_back({Segment::Kind::text, texts[t]});
        if (t < tags.size() && tags[t].kind != Segment::Kind::text) segments.push_back({tags[t].kind, tags[t].body});
    }
    return segments;
}

// Reads the source from left to right, choosing the kind of each token by its first character.
// Words such as `in` or `if` come out as plain names, so telling keywords apart is left to the
// caller.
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
            // A point belongs to the number only if a digit follows: `1.5` is one token, while
            // `1.x` gives 1, a point and a name.
            bool isFloat = j + 1 < src.size() && src[j] == '.' && std::isdigit(static_cast<unsigned char>(src[j + 1]));
            if (isFloat) {
                ++j;
                while (j < src.size() && std::isdigit(static_cast<unsigned char>(src[j]))) ++j;
            }
            std::string digits;
            // Underscores only group digits (`1_000` is 1000) and must go first, as `std::stoll`
            // would stop at one and return 1.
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
                // A backslash takes the next character with it, so `\'` does not end a string in
                // single quotes.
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
                    case '\\':
                    case '\'':
                    case '"': t.text.push_back(e); break;
                    case 'u':
                    case 'x': {
                        size_t width = e == 'u' ? 4 : 2;
                        // The digits must all lie within the source before they are read. For
                        // `\x41` the loop below computes 4 * 16 + 1 = 65, the letter A.
                        if (j + width >= src.size()) fail("truncated escape in a string");
                        char32_t cp = 0;
                        for (char digit : src.substr(j + 1, width)) {
                            if (!std::isxdigit(static_cast<unsigned char>(digit))) fail("invalid escape in a string");
                            cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(digit))
                                                                     ? digit - '0'
                                                                     : std::tolower(digit) - 'a' + 10);
                        }
                        unicode::append(t.text, cp);
                        // Leaves `j` on the last digit, since the loop's own increment steps past
                        // it.
                        j += width;
                        break;
                    }
                    // An unknown escape keeps its backslash, so `\d` stays two characters, as in
                    // Python.
                    default: t.text.push_back('\\'); t.text.push_back(e);
                }
            }
            if (j >= src.size()) fail("unterminated string");
            i = j + 1;
        } else {
            // Two-character operators come first because the first match wins; otherwise `<=`
            // would be read as `<` and `=`.
            static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "|",
                                        ".",  ",",  ":",  "(",  ")",  "[",  "]", "{", "}", "<", ">", "="};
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
    // A default token ends the list, so even blank source gives one token.
    tokens.push_back(Token{});
    return tokens;
}

}  // namespace kit::tokenizers::jinja
