#pragma once
// ISO 8601 internet date-time text, to the whole second: "2024-01-02T03:04:05Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

/// UTC to the whole second with a "Z" suffix; fractions of a second are dropped.
std::string formatISO8601(std::chrono::system_clock::time_point time);

/// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset;
/// nothing for any other text (fractions of a second included).
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

/// UTC to the millisecond, without a zone suffix: "2024-01-02T03:04:05.678".
/// Finer fractions are cut.
std::string formatUTCMilliseconds(std::chrono::system_clock::time_point time);

/// Reads exactly "YYYY-MM-DDTHH:MM:SS.mmm" as a UTC time; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parseUTCMilliseconds(std::string_view text);

}  // namespace quorvane
