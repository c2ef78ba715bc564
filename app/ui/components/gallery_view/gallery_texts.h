#pragma once
// The texts the gallery writes about an image: its size and its creation date.

#include <chrono>
#include <cstdint>

#include <QString>

namespace quorvane {

/// "1024x576" on a card (compact) or "1024 x 576" elsewhere; plain integers.
QString sizeText(std::int64_t width, std::int64_t height, bool compact);

/// The date only, in the user's locale's short form.
QString dateText(std::chrono::system_clock::time_point time);

/// How long ago `time` was, seen from `now`: "just now", "5 minutes ago", "1 hour ago", …
QString relativeDateText(std::chrono::system_clock::time_point time, std::chrono::system_clock::time_point now);

}  // namespace quorvane
