#pragma once
// Numbers as they appear in description texts and log lines.

#include <string>

namespace quorvane {

/// The shortest decimal text that reads back as the same float, with ".0" on
/// whole values: 0.0, 3.5, 0.75, 1e+20.
std::string formatShortest(float value);
/// The same for a double.
std::string formatShortest(double value);

/// The double whose shortest text equals the float's (0.8f gives 0.8, not
/// 0.800000011920929): how a float is written as a JSON number.
double shortestDouble(float value);

}  // namespace quorvane
