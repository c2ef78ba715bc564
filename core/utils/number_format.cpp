#include "core/utils/number_format.h"

#include <cmath>

namespace quorvane {

std::int64_t wholePercent(double fraction) {
    const double percent = std::trunc(fraction * 100.0);
    // Converting a value outside the 64-bit range would be undefined.
    const double limit = std::ldexp(1.0, 63);
    if (!std::isfinite(percent) || percent < -limit || percent >= limit) return 0;
    return static_cast<std::int64_t>(percent);
}

}  // namespace quorvane
