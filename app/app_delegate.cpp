#include "app/app_delegate.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "app/dependencies/user_defaults_client.h"

namespace quorvane {

namespace {

AppDelegate* sharedDelegate = nullptr;

/// How long the main-window search waits between two looks.
constexpr int windowSearchIntervalMs = 100;

}  // namespace

AppDelegate::AppDelegate(std::filesystem::path settingsFile, kit::updater::UserDriver userDriver, QObject* parent)
    : QObject(parent),
      settingsFile_(std::move(settingsFile)),
      userDriver_(std::move(userDriver)) {}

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
    QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    // On a later turn of the event loop, after the launch work in progress.
    QTimer::singleShot(0, this, &AppDelegate::activateWindow);

    updaterController_ =
        std::make_unique<kit::updater::UpdaterController>(/*startingUpdater=*/false, settingsFile_, userDriver_);
    if (UserDefaultsClient::live(settingsFile_).boolForKey("automaticAppUpdatesEnabled"))
        updaterController_->startUpdater();
}

void AppDelegate::activateWindow() {
    // A window not yet on screen cannot be raised; it is looked for again until it is shown.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == QLatin1String(mainWindowTitle)) {
            window->raise();
            window->activateWindow();
            // A sheet already open on it (the first-run onboarding) stays in front
            // of it, also where no window manager keeps dialogs above their window.
            for (QWidget* other : QApplication::topLevelWidgets()) {
                if (other->isVisible() && other->isModal() && other->parentWidget() == window) {
                    other->raise();
                    other->activateWindow();
                }
            }
            emit mainWindowActivated(window);
            return;
        }
    }
    QTimer::singleShot(windowSearchIntervalMs, this, &AppDelegate::activateWindow);
}

}  // namespace quorvane
