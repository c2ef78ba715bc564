#include "core/utils/number_format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quorvane {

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

}  // namespace quorvane
