#pragma once
// Small text helpers shared by the name-mapping and logging code.

#include <string>

#include <fmt/format.h>

namespace zimage {

/// `text` with every occurrence of `from` (non-empty) replaced by `to`, scanning left to right.
inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

/// The shortest decimal form that reads back as the same float, with at least
/// one fractional digit: 1.0, 0.75, 16.0.
inline std::string floatText(float value) {
    auto text = fmt::format("{}", value);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace zimage
