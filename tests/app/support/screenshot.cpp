#include "tests/app/support/screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QWidget>

#include <stdexcept>

namespace quorvane::test {

QString buildFolder() {
    QDir dir(QCoreApplication::applicationDirPath());
    do {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("CMakeCache.txt")))) return dir.absolutePath();
    } while (dir.cdUp());
    return QCoreApplication::applicationDirPath();
}

QString screenshotPath(const QString& area, const QString& name) {
    const QString folder = QDir(buildFolder()).filePath(QStringLiteral("screenshots/") + area);
    if (!QDir().mkpath(folder)) throw std::runtime_error("Cannot create " + folder.toStdString());
    return QDir(folder).filePath(name + QStringLiteral(".png"));
}

QString saveScreenshot(QWidget& widget, const QString& area, const QString& name) {
    if (!widget.isVisible()) widget.show();
    // A layout change travels up one nested layout per turn of the event loop:
    // give it a few turns, or a widget shown earlier is grabbed with a stale layout.
    for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents();
    const QString path = screenshotPath(area, name);
    if (!widget.grab().save(path, "PNG")) throw std::runtime_error("Cannot write " + path.toStdString());
    return path;
}

}  // namespace quorvane::test
