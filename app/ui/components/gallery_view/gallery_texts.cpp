/*
 * Turns an image's prompt, size and creation time into the strings the gallery shows. Both prompt
 * functions go through promptStart, which bounds the bytes before decoding them, so the cost
 * follows the limit and not the prompt's length. Nothing is kept between calls, and
 * relativeDateText takes the present moment as an argument, so its result depends on its arguments
 * alone.
 */
#include "app/ui/components/gallery_view/gallery_texts.h"

#include <algorithm>
#include <array>

#include <QDateTime>
#include <QLocale>

namespace quorvane {

namespace {

/// The prompt's first `limit` characters (UTF-16 units), reading no more of it,
/// never cut between the two halves of a character outside the basic plane (an
/// emoji); `cut` tells whether anything was left out.
QString promptStart(const std::string& prompt, std::size_t limit, bool& cut) {
    std::size_t bytes = std::min(prompt.size(), limit * 4);  // at most four bytes a character
    // Not within a character: UTF-8 continuation bytes are 10xxxxxx.
    while (bytes < prompt.size() && bytes > 0 && (static_cast<unsigned char>(prompt[bytes]) & 0xC0) == 0x80) --bytes;
    QString text = QString::fromUtf8(prompt.data(), static_cast<qsizetype>(bytes));
    cut = bytes < prompt.size();
    // The byte bound is loose for short encodings. With a limit of 1000, an ASCII prompt of 3000
    // bytes is decoded whole, so only this check notices the excess.
    if (static_cast<std::size_t>(text.size()) > limit) {
        cut = true;
        text.truncate(static_cast<qsizetype>(limit));
        // A pair split by the cut loses its first half too, leaving limit - 1 units.
        if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    }
    return text;
}

}  // namespace

QString promptLine(const std::string& prompt, std::size_t limit) {
    bool cut = false;
    return promptStart(prompt, limit, cut).simplified();
}

QString promptText(const std::string& prompt, std::size_t limit) {
    bool cut = false;
    QString text = promptStart(prompt, limit, cut);
    // The ellipsis comes on top of the limit, so the result can be limit + 1 units long.
    if (cut) text += QChar(0x2026);
    return text;
}

QString sizeText(std::int64_t width, std::int64_t height, bool compact) {
    const QString separator = compact ? QStringLiteral("x") : QStringLiteral(" x ");
    return QString::number(width) + separator + QString::number(height);
}

QString dateText(std::chrono::system_clock::time_point time) {
    const auto msecs = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // fromMSecsSinceEpoch gives local time, so the day is the one on the user's own calendar.
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(msecs).date(), QLocale::ShortFormat);
}

QString relativeDateText(std::chrono::system_clock::time_point time, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto elapsed = duration_cast<seconds>(now - time).count();
    const bool future = elapsed < 0;
    const long long span = future ? -elapsed : elapsed;
    struct Unit {
        long long seconds;
        const char* one;
        const char* many;
    };
    // Largest unit first, as the first non-zero count wins. A span of 45 days gives 45 / 365 = 0
    // years, then 45 / 30 = 1, hence "1 month ago".
    static constexpr std::array<Unit, 6> units{{{365LL * 86400, "year", "years"},
                                                {30LL * 86400, "month", "months"},
                                                {7LL * 86400, "week", "weeks"},
                                                {86400, "day", "days"},
                                                {3600, "hour", "hours"},
                                                {60, "minute", "minutes"}}};
    for (const Unit& unit : units) {
        const long long count = span / unit.seconds;
        if (count == 0) continue;
        const QString amount = QString::number(count) + " " + (count == 1 ? unit.one : unit.many);
        return future ? "in " + amount : amount + " ago";
    }
    // Reached for less than 60 seconds in either direction.
    return QStringLiteral("just now");
}

}  // namespace quorvane
