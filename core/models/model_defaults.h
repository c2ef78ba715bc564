#pragma once
// The values a new generation screen and the settings start with.

#include <cstdint>

namespace quorvane::ModelDefaults {

inline constexpr std::int64_t width = 512;
inline constexpr std::int64_t height = 512;
inline constexpr std::int64_t steps = 9;
inline constexpr float guidanceScale = 0.0f;
inline constexpr std::int64_t maxSequenceLength = 512;

}  // namespace quorvane::ModelDefaults
