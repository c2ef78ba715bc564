#pragma once
// The application delegate: made at start-up, it owns the update controller for
// the rest of the run and offers its updater to the update client, brings the
// main window to the front once it is on screen, and makes closing the last
// window quit the application. Main thread only.

#include <filesystem>
#include <memory>

#include <QObject>

#include "kit/updater/updater.h"

class QWidget;

namespace quorvane {

class AppDelegate : public QObject {
    Q_OBJECT

public:
    /// The title by which the delegate finds the main window.
    static constexpr const char* mainWindowTitle = "Quorvane";

    /// Keeps the updater's settings in `settingsFile` (the application's settings file).
    explicit AppDelegate(std::filesystem::path settingsFile,
                         kit::updater::UserDriver userDriver = kit::updater::UserDriver::standard(),
                         QObject* parent = nullptr);
    ~AppDelegate() override;

    /// The delegate of the process once launch has finished; null before.
    static AppDelegate* shared();

    /// The update controller's updater; null while there is no controller.
    kit::updater::Updater* updater() const;

    /// Becomes the shared delegate, makes the application quit when its last
    /// window closes, queues the search for the main window, and makes the update
    /// controller without starting it; starts the updater when
    /// "automaticAppUpdatesEnabled" is set in the settings file.
    void applicationDidFinishLaunching();

    /// Closing the main window ends the run.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

signals:
    /// The main window was found on screen, raised and activated (once per launch).
    void mainWindowActivated(QWidget* window);

private:
    /// Raises and activates the first visible top-level window titled
    /// `mainWindowTitle`; looks again every 0.1 s until there is one.
    void activateWindow();

    std::filesystem::path settingsFile_;
    kit::updater::UserDriver userDriver_;
    std::unique_ptr<kit::updater::UpdaterController> updaterController_;
};

}  // namespace quorvane
