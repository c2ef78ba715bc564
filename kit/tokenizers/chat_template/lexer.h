#pragma once
// The two levels of lexing: template source into text, {{ }} and {% %}
// segments (with the whitespace rules), and expression text into tokens.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit::tokenizers::jinja {

struct Segment {
    enum class Kind { text, output, statement };
    Kind kind;
    std::string text;
};

/// Cuts the source into text, {{ }} and {% %} segments and applies the
/// whitespace rules: '-' modifiers, trim_blocks and lstrip_blocks.
std::vector<Segment> segment(std::string_view source);

struct Token {
    enum class Kind { name, string, integer, floating, op, end };
    Kind kind = Kind::end;
    std::string text;
    int64_t integer = 0;
    double floating = 0;
};

/// The tokens of an expression, ending with a Token of kind end.
std::vector<Token> tokenize(std::string_view src);

}  // namespace kit::tokenizers::jinja
