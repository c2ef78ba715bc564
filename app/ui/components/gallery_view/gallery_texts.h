#pragma once
// The texts the gallery writes about an image: its prompt, its size and its creation date.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <QString>

namespace quorvane {

/// The prompt on one line (runs of spaces, tabs and line breaks as one space), cut
/// to its first `limit` characters: a card or row shows a line or two of it, and
/// laying out a prompt of a whole document at every repaint stalls the window.
QString promptLine(const std::string& prompt, std::size_t limit = 1000);

/// The prompt shown whole in the details, up to `limit` characters, then "…".
QString promptText(const std::string& prompt, std::size_t limit = 5000);

/// "1024x576" on a card (compact) or "1024 x 576" elsewhere; plain integers.
QString sizeText(std::int64_t width, std::int64_t height, bool compact);

/// The date only, in the user's locale's short form.
QString dateText(std::chrono::system_clock::time_point time);

/// How long ago `time` was, seen from `now`: "just now", "5 minutes ago", "1 hour ago", …
QString relativeDateText(std::chrono::system_clock::time_point time, std::chrono::system_clock::time_point now);

}  // namespace quorvane
