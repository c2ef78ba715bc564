#include "app/ui/components/gallery_view/gallery_texts.h"

#include <array>

#include <QDateTime>
#include <QLocale>

namespace quorvane {

QString sizeText(std::int64_t width, std::int64_t height, bool compact) {
    const QString separator = compact ? QStringLiteral("x") : QStringLiteral(" x ");
    return QString::number(width) + separator + QString::number(height);
}

QString dateText(std::chrono::system_clock::time_point time) {
    const auto msecs = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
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
    return QStringLiteral("just now");
}

}  // namespace quorvane
