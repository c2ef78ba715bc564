#pragma once
// The texts the settings window derives from the settings state: the quality of a
// step count, sizes on disk, the model cache's folder as the user reads it and how
// long ago an update check ran.

#include <chrono>
#include <cstdint>

#include <QString>

#include "core/models/model_variant.h"

namespace quorvane {

/// "Fast" for 1 to 6 steps, "Recommended" for 7 to 10, "Extra Quality" otherwise.
QString qualityLabel(std::int64_t steps);

/// "High Quality" when the recommended model is the full one, else "Optimized".
QString recommendedQualityLabel(ModelVariant recommended);

/// A short size with its unit in decimal units, as file sizes are shown:
/// "Zero KB", "1 byte", "950 bytes", "12 KB", "1.5 MB", "6.25 GB".
QString byteCountText(std::int64_t bytes);

/// "Not downloaded" for 0, else the byte count.
QString cacheSizeText(std::int64_t bytes);

/// `path` with the home folder written "~" when the path is that folder or lies
/// inside it. "/home/bob/.cache/hf" → "~/.cache/hf", "/home/bob" → "~";
/// "/home/bobby/x" stays as it is (the test is made at a folder boundary).
QString cachePathDisplay(const QString& path, const QString& home);

/// How long ago (or how far ahead) `date` lies from `now`, naming the nearest
/// day, week, month or year: "now", "5 seconds ago", "2 hours ago", "yesterday",
/// "last week", "in 3 days".
QString namedRelativeDateText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now);

}  // namespace quorvane
