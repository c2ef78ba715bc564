#include "app/app_delegate.h"

#include <QSettings>
#include <QString>

namespace quorvane {

namespace {

AppDelegate* sharedDelegate = nullptr;

}  // namespace

AppDelegate::AppDelegate(std::filesystem::path settingsFile, kit::updater::UserDriver userDriver, QObject* parent)
    : QObject(parent), settingsFile_(std::move(settingsFile)), userDriver_(std::move(userDriver)) {}

AppDelegate::~AppDelegate() {
    // Never leave the update client a dangling delegate.
    if (sharedDelegate == this) sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate; }

kit::updater::Updater* AppDelegate::updater() const {
    return updaterController_ ? &updaterController_->updater() : nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
    sharedDelegate = this;
    updaterController_ =
        std::make_unique<kit::updater::UpdaterController>(/*startingUpdater=*/false, settingsFile_, userDriver_);
    const QSettings settings(QString::fromStdString(settingsFile_.string()), QSettings::IniFormat);
    if (settings.value(QStringLiteral("automaticAppUpdatesEnabled"), false).toBool()) {
        updaterController_->startUpdater();
    }
}

}  // namespace quorvane
