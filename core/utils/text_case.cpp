/*
 * Changes letter case either word by word, after decoding to UTF-16, or byte by byte without
 * decoding.
 */
#include "core/utils/text_case.h"

#include <algorithm>
#include <cctype>

#include <QString>

namespace quorvane {

std::string capitalizedWords(std::string_view text, std::string_view separators) {
    auto source = QString::fromUtf8(text.data(), qsizetype(text.size()));
    auto seps = QString::fromUtf8(separators.data(), qsizetype(separators.size()));
    QString result;
    result.reserve(source.size());
    bool wordStart = true;
    // The body may advance i too: for a surrogate pair, its i++ and the loop's own step together
    // pass both units.
    for (qsizetype i = 0; i < source.size(); ++i) {
        QChar c = source[i];
        if (seps.contains(c)) {
            result += c;
            wordStart = true;
            continue;
        }
        // A surrogate pair is one character: keep both halves together.
        QString character = c.isHighSurrogate() && i + 1 < source.size() ? source.mid(i++, 2) : QString(c);
        // Converting a string rather than a QChar lets one letter become several: a leading "ß"
        // gives "SS".
        result += wordStart ? character.toUpper() : character.toLower();
        wordStart = false;
    }
    return result.toStdString();
}

std::string lowercasedASCII(std::string_view text) {
    std::string lowered(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

}  // namespace quorvane
