#pragma once
// Small text helpers shared by the name-mapping code.

#include <string>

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

}  // namespace zimage
