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

std::int64_t wholePercent(double fraction) {
    const double percent = std::trunc(fraction * 100.0);
    // Converting a value outside the 64-bit range would be undefined.
    const double limit = std::ldexp(1.0, 63);
    if (!std::isfinite(percent) || percent < -limit || percent >= limit) return 0;
    return static_cast<std::int64_t>(percent);
}

}  // namespace quorvane
