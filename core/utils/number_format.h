#pragma once
// Numbers as they appear in description texts and log lines.

#include <cstdint>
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

/// `fraction` × 100 cut toward zero (0.999 gives 99): a whole percentage. 0 where
/// that is not a finite number within the 64-bit range (NaN, infinities).
std::int64_t wholePercent(double fraction);

}  // namespace quorvane
