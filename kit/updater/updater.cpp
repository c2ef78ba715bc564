/*
 * Keeps the automatic-check switch and the last-check date in an INI file, opened afresh for each
 * read or write, and answers a manual check with a notice through the user driver. A flag shared
 * with the notice's dismissal callback blocks a second check until the first notice is closed.
 */
#include "kit/updater/updater.h"

#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QVariant>

#include "kit/base/text.h"

namespace kit::updater {

namespace {

const QString automaticChecksKey = QStringLiteral("updater/automaticallyChecksForUpdates");
const QString lastCheckKey = QStringLiteral("updater/lastUpdateCheckDate");

QSettings settingsOn(const std::filesystem::path& file) {
    return QSettings(QString::fromStdString(file.string()), QSettings::IniFormat);
}

}  // namespace

Updater::Updater(std::filesystem::path settingsFile, UserDriver userDriver)
    : settingsFile_(std::move(settingsFile)),
      userDriver_(std::move(userDriver)) {}

void Updater::start() { started_ = true; }

void Updater::checkForUpdates() {
    if (*checkShowing_) return;
    *checkShowing_ = true;
    userDriver_.showNotice(noFeedNotice, [showing = checkShowing_] { *showing = false; });
}

bool Updater::canCheckForUpdates() const { return started_ && !*checkShowing_; }

bool Updater::automaticallyChecksForUpdates() const {
    const QVariant value = settingsOn(settingsFile_).value(automaticChecksKey);
    // An INI file holds plain text, so a switch read back from disk arrives as a string and goes
    // through flagIsOn; a real bool is taken as it is. A missing key reads as off.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    return value.isValid() && kit::flagIsOn(value.toString().toStdString());
}

void Updater::setAutomaticallyChecksForUpdates(bool value) {
    settingsOn(settingsFile_).setValue(automaticChecksKey, value);
}

std::optional<Updater::TimePoint> Updater::lastUpdateCheckDate() const {
    const QDateTime date = settingsOn(settingsFile_).value(lastCheckKey).toDateTime();
    // A missing or unreadable entry converts to an invalid QDateTime, reported as no date.
    if (!date.isValid()) return std::nullopt;
    return TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

UpdaterController::UpdaterController(bool startingUpdater, std::filesystem::path settingsFile, UserDriver userDriver)
    : updater_(std::move(settingsFile), std::move(userDriver)) {
    if (startingUpdater) updater_.start();
}

}  // namespace kit::updater
