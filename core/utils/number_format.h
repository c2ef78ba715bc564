#pragma once
// Numbers as they appear in description texts and log lines (kit/base's formatters).

#include "kit/base/text.h"

namespace quorvane {

using kit::formatShortest;
using kit::shortestDouble;

}  // namespace quorvane
