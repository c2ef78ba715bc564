#pragma once
// The application delegate: made at start-up, it owns the update controller for
// the rest of the run and offers its updater to the update client. Main thread only.

#include <filesystem>
#include <memory>

#include <QObject>

#include "kit/updater/updater.h"

namespace quorvane {

class AppDelegate : public QObject {
    Q_OBJECT

public:
    /// Keeps the updater's settings in `settingsFile` (the application's settings file).
    explicit AppDelegate(std::filesystem::path settingsFile,
                         kit::updater::UserDriver userDriver = kit::updater::UserDriver::standard(),
                         QObject* parent = nullptr);
    ~AppDelegate() override;

    /// The delegate of the process once launch has finished; null before.
    static AppDelegate* shared();

    /// The update controller's updater; null while there is no controller.
    kit::updater::Updater* updater() const;

    /// Becomes the shared delegate and makes the update controller without starting
    /// it; starts the updater when "automaticAppUpdatesEnabled" is set in the
    /// settings file.
    void applicationDidFinishLaunching();

private:
    std::filesystem::path settingsFile_;
    kit::updater::UserDriver userDriver_;
    std::unique_ptr<kit::updater::UpdaterController> updaterController_;
};

}  // namespace quorvane
