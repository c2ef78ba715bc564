/*
 * Turns raw settings values into the short English texts the user reads. The home folder and the
 * current time come in as arguments, so nothing here looks them up. Sizes end in `byteCountText`,
 * with `cacheSizeText` giving zero its own wording, and dates try the named periods before falling
 * back on the gallery's `relativeDateText`.
 */
#include "app/ui/components/settings_view/settings_texts.h"

#include "app/ui/components/gallery_view/gallery_texts.h"

#include <array>
#include <cmath>

namespace quorvane {

QString qualityLabel(std::int64_t steps) {
    if (steps >= 1 && steps <= 6) return QStringLiteral("Fast");
    if (steps >= 7 && steps <= 10) return QStringLiteral("Recommended");
    return QStringLiteral("Extra Quality");
}

QString recommendedQualityLabel(ModelVariant recommended) {
    return recommended.rawValue() == ModelVariant(ModelVariant::full).rawValue() ? QStringLiteral("High Quality")
                                                                                 : QStringLiteral("Optimized");
}

QString byteCountText(std::int64_t bytes) {
    if (bytes == 0) return QStringLiteral("Zero KB");
    // Going through double lets negative counts pick their unit by size, even the lowest 64-bit
    // value, whose integer absolute value would overflow.
    const double magnitude = std::abs(static_cast<double>(bytes));
    if (magnitude < 1000)
        return QString::number(bytes) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    // Kilobytes are whole, megabytes carry one decimal, larger units two (trailing zeros dropped).
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 5> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}}};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The limit is 999.5, not 1000, because kilobytes are rounded to whole numbers: 999,500 bytes
    // would read "1000 KB", but become 0.9995 MB and read "1 MB". Petabytes are the last unit, so
    // larger values simply grow there.
    while (unit + 1 < units.size() && std::abs(value) >= 999.5) {
        value /= 1000;
        ++unit;
    }
    QString number = QString::number(value, 'f', units[unit].decimals);
    // Only zeros after a decimal point may go: "6.50" becomes "6.5" and "2.00" becomes "2", but
    // "120" must stay whole.
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0'))) number.chop(1);
        if (number.endsWith(QLatin1Char('.'))) number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit].name);
}

QString cacheSizeText(std::int64_t bytes) {
    return bytes == 0 ? QStringLiteral("Not downloaded") : byteCountText(bytes);
}

QString cachePathDisplay(const QString& path, const QString& home) {
    QString folder = home;
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    // With an empty home the prefix tested below would be "/", and every absolute path would seem
    // to lie inside it.
    if (folder.isEmpty()) return path;
    if (path == folder) return QStringLiteral("~");
    // Only at a folder boundary: "/home/bobby" does not lie inside "/home/bob".
    if (folder != QLatin1String("/") && path.startsWith(folder + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(folder.size());
    return path;
}

QString namedRelativeDateText(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // The cast drops fractions towards zero, so anything less than a second away, before or after,
    // reads "now".
    const long long offset = duration_cast<seconds>(date - now).count();
    const bool past = offset < 0;
    const long long span = past ? -offset : offset;
    if (span == 0) return QStringLiteral("now");
    if (span < 60) {
        const QString amount =
            QString::number(span) + (span == 1 ? QStringLiteral(" second") : QStringLiteral(" seconds"));
        return past ? amount + QStringLiteral(" ago") : QStringLiteral("in ") + amount;
    }
    // One whole day, week, month or year has a name of its own; the rest is counted.
    struct Named {
        long long seconds;
        const char* previous;
        const char* next;
    };
    static constexpr std::array<Named, 4> named{{{365LL * 86400, "last year", "next year"},
                                                 {30LL * 86400, "last month", "next month"},
                                                 {7LL * 86400, "last week", "next week"},
                                                 {86400, "yesterday", "tomorrow"}}};
    // Units run from longest to shortest, and the first that fits at least once decides. Ten days
    // hold no year or month but one week, so they read "last week" or "next week"; fifteen days
    // hold two weeks and go to the counted text. These are elapsed spans, not calendar dates: 20
    // hours ago is not "yesterday", even across midnight.
    for (const Named& unit : named) {
        const long long count = span / unit.seconds;
        if (count == 0) continue;
        if (count == 1) return QLatin1String(past ? unit.previous : unit.next);
        break;
    }
    return relativeDateText(date, now);
}

}  // namespace quorvane
