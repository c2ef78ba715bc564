#pragma once
// The values a new generation screen and the settings start with, and the bounds
// the form keeps its sizes and steps within.

#include <cstdint>

namespace quorvane::ModelDefaults {

inline constexpr std::int64_t width = 512;
inline constexpr std::int64_t height = 512;
inline constexpr std::int64_t steps = 9;
inline constexpr float guidanceScale = 0.0f;
inline constexpr std::int64_t maxSequenceLength = 512;

/// The smallest side the form takes (the largest is the generation service's).
inline constexpr std::int64_t minimumSide = 64;
inline constexpr std::int64_t maximumSteps = 50;

}  // namespace quorvane::ModelDefaults
