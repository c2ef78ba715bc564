#pragma once
// Numbers as they appear in description texts and log lines (the shortest
// float texts are kit/base's).

#include <cstdint>

#include "kit/base/text.h"

namespace quorvane {

using kit::formatShortest;
using kit::shortestDouble;

/// `fraction` × 100 cut toward zero (0.999 gives 99): a whole percentage. 0 where
/// that is not a finite number within the 64-bit range (NaN, infinities).
std::int64_t wholePercent(double fraction);

}  // namespace quorvane
