/*
 * Converts between UTC time points and two fixed text forms: one in whole seconds with a zone, one
 * in milliseconds without. Both directions share a helper for the 19-character date and time, and
 * each public function handles only what follows it. Parsing is strict: a wrong length, separator
 * or range gives nothing.
 */
#include "core/utils/iso8601.h"

#include <fmt/format.h>

namespace quorvane {

using namespace std::chrono;

namespace {

// "YYYY-MM-DDTHH:MM:SS" of a UTC time, to the whole second.
std::string formatDateTime(sys_seconds seconds) {
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss clock{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::string formatISO8601(system_clock::time_point time) {
    return formatDateTime(floor<std::chrono::seconds>(time)) + "Z";
}

std::string formatUTCMilliseconds(system_clock::time_point time) {
    // Rounding down keeps the fraction non-negative before 1970 too: half a second before the
    // epoch becomes 23:59:59 and 500, where truncation would give a negative remainder.
    auto millis = floor<milliseconds>(time);
    auto whole = floor<seconds>(millis);
    return fmt::format("{}.{:03}", formatDateTime(whole), (millis - whole).count());
}

namespace {

// Reads `width` decimal digits at `pos`; nothing when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
    // Signs and spaces are refused like any other non-digit, so a field such as "-1" never parses.
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Reads "YYYY-MM-DDTHH:MM:SS" at the start of `text` as a UTC time.
std::optional<sys_seconds> parseDateTime(std::string_view text) {
    // 0123456789012345678
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 19) return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    // Second 60 is refused, so a leap second doesn't parse.
    if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    year_month_day date{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
    // Catches days the month lacks: 2023-02-29 is refused, 2024-02-29 accepted.
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

}  // namespace

std::optional<system_clock::time_point> parseISO8601(std::string_view text) {
    // The shortest valid text is the 19 characters plus "Z".
    if (text.size() < 20) return std::nullopt;
    auto time = parseDateTime(text);
    if (!time) return std::nullopt;

    minutes offset{0};
    std::string_view zone = text.substr(19);
    if (zone != "Z") {
        // Only the form "+02:00" is left, so a fraction before the zone, as in ".123Z", is
        // refused.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (zone[0] == '-') offset = -offset;
    }
    // Local time is UTC plus the offset, so it is subtracted: 12:00 at +02:00 gives 10:00, and
    // 12:00 at -05:30 gives 17:30.
    return *time - offset;
}

std::optional<system_clock::time_point> parseUTCMilliseconds(std::string_view text) {
    // 01234567890123456789012
    // YYYY-MM-DDTHH:MM:SS.mmm
    if (text.size() != 23 || text[19] != '.') return std::nullopt;
    auto time = parseDateTime(text);
    // Exactly three digits are read, so "007" is 7 milliseconds.
    auto millis = digits(text, 20, 3);
    if (!time || !millis) return std::nullopt;
    return *time + milliseconds{*millis};
}

}  // namespace quorvane
