#pragma once
// Letter case of names made from ids and file names.

#include <string>
#include <string_view>

namespace quorvane {

/// Each word's first character in upper case and the rest in lower case; words are
/// separated by any character of `separators`, which stay as they are.
/// "pixel-art" with "-" gives "Pixel-Art".
std::string capitalizedWords(std::string_view text, std::string_view separators);

/// The text with ASCII letters in lower case and every other byte unchanged
/// (for comparing file extensions).
std::string lowercasedASCII(std::string_view text);

}  // namespace quorvane
