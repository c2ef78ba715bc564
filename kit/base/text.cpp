/*
 * Rewrites text and converts between numbers and their decimal text for kit's other layers. The
 * number helpers rest on std::to_chars and std::from_chars, which ignore the locale, so the
 * decimal point is the same on every system. The functions share no state.
 */
#include "kit/base/text.h"

#include <charconv>
#include <cctype>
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
    // "aaa" with "aa" replaced by "b" matches at 0, moves `copied` to 2, finds no more and appends
    // the last "a": "ba".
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
    // 3 prints as "3" and gains ".0"; "1e+20" already shows its exponent, and infinities and NaN
    // stay bare words.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string formatShortest(float value) { return shortest(value); }
std::string formatShortest(double value) { return shortest(value); }

double shortestDouble(float value) {
    if (!std::isfinite(value)) return value;
    char buffer[64];
    // The float overload picks the digits; reading them into a double then gives the nearest
    // double to that text.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double result = value;
    std::from_chars(buffer, end, result);
    return result;
}

bool flagIsOn(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes") return true;
    if (lower.empty()) return false;
    double number = 0;
    const char* end = lower.data() + lower.size();
    const auto [stop, error] = std::from_chars(lower.data(), end, number);
    // The number must fill the text: "1x" is off, "-1" is on. from_chars also reads "inf" and
    // "nan", which the finite check turns off.
    return error == std::errc() && stop == end && std::isfinite(number) && number != 0;
}

}  // namespace kit
