#pragma once
// The byte-level alphabet: every byte stands for one printable code point, so
// that any byte sequence is a text of "characters" a BPE vocabulary can hold.

#include <string>
#include <string_view>
#include <vector>

namespace kit::tokenizers::byte_level {

/// Each byte of `bytes` replaced by its alphabet character (UTF-8).
std::string encode(std::string_view bytes);
/// The bytes that a token's characters stand for. A token holding a
/// character outside the alphabet (an added token such as "<|im_start|>" is
/// fine, its characters are in it) is taken as its own UTF-8 bytes.
std::string decodeToken(std::string_view token);

}  // namespace kit::tokenizers::byte_level
