#include "kit/base/text.h"

#include <charconv>
#include <cmath>

namespace kit {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    size_t at = text.find(from);
    if (at == std::string::npos) return text;
    // One pass into a new string: replacing in place moves the rest of the text
    // at every match.
    std::string out;
    size_t copied = 0;
    for (; at != std::string::npos; at = text.find(from, copied)) {
        out.append(text, copied, at - copied);
        out += to;
        copied = at + from.size();
    }
    out.append(text, copied, std::string::npos);
    return out;
}

namespace {

template <class T>
std::string shortest(T value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string formatShortest(float value) { return shortest(value); }
std::string formatShortest(double value) { return shortest(value); }

double shortestDouble(float value) {
    if (!std::isfinite(value)) return value;
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double result = value;
    std::from_chars(buffer, end, result);
    return result;
}

}  // namespace kit
