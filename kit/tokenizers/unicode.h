#pragma once
// UTF-8 helpers shared by the tokenizer's stages.

#include <string>
#include <string_view>
#include <vector>

namespace kit::tokenizers::unicode {

/// The code points of a UTF-8 text; invalid bytes decode as U+FFFD.
std::u32string decode(std::string_view utf8);
/// The UTF-8 text of code points.
std::string encode(std::u32string_view codePoints);
/// Appends one code point as UTF-8.
void append(std::string& out, char32_t codePoint);
/// A byte sequence made valid UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);
/// Whether a byte sequence is valid UTF-8 (no overlong forms, surrogates or
/// code points beyond U+10FFFF).
bool isValid(std::string_view bytes);
/// Unicode canonical composition (NFC) of a UTF-8 text.
std::string nfc(std::string_view utf8);
/// Whether a code point is white space (Unicode White_Space).
bool isWhitespace(char32_t codePoint);

}  // namespace kit::tokenizers::unicode
