#pragma once
// Small text helpers used across the layers: replacing, and numbers as they
// appear in descriptions and log lines.

#include <string>
#include <string_view>

namespace kit {

/// `text` with every occurrence of `from` replaced by `to`, scanning left to right
/// (replacements are not scanned again). An empty `from` leaves the text as it is.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

/// The shortest decimal text that reads back as the same float, with ".0" on
/// whole values: 0.0, 3.5, 0.75, 1e+20.
std::string formatShortest(float value);
/// The same for a double.
std::string formatShortest(double value);

/// The double whose shortest text equals the float's (0.8f gives 0.8, not
/// 0.800000011920929): how a float is written as a JSON number.
double shortestDouble(float value);

/// Whether a stored flag's text says on: "true" or "yes" (any case, spaces
/// around ignored) or a number other than 0. Anything else, and nothing, is off.
bool flagIsOn(std::string_view text);

}  // namespace kit
