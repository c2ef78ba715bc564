/*
 * Compares bytes first and normalises only when a non-ASCII byte is present.
 */
#include "core/utils/text_equality.h"

#include <algorithm>

#include <QString>

namespace quorvane {

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // NFC leaves ASCII unchanged, so differing ASCII texts cannot match. One non-ASCII side is
    // enough to go on: the Kelvin sign normalises to "K".
    if (ascii(a) && ascii(b)) return false;
    auto normalized = [](std::string_view s) {
        return QString::fromUtf8(s.data(), qsizetype(s.size())).normalized(QString::NormalizationForm_C);
    };
    return normalized(a) == normalized(b);
}

}  // namespace quorvane
