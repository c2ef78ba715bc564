#pragma once
// The application object: made once per process, it installs the application
// delegate, builds the one root store (the root feature with every panel under
// it) and fixes the tensor library's buffer-cache limit; `launch` then opens the
// main window on that store and finishes the delegate's launch.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/app_delegate.h"
#include "app/app_view.h"
#include "app/features/app_feature/app_feature.h"
#include "kit/store/store.h"

namespace quorvane {

class MainWindow;

class QuorvaneApp {
public:
    using Store = kit::store::Store<AppFeature::State, AppFeature::Action>;

    /// The tensor library's buffer-cache limit for the whole run (2 GiB); no setting changes it.
    static constexpr std::size_t bufferCacheLimit = 2147483648;

    /// The settings key of the main window's size and place (Qt's saved geometry, in base64).
    static constexpr const char* windowGeometryKey = "mainWindowGeometry";

    /// Must be made on the main thread once the QApplication exists. `feature` is
    /// the root feature (the live one in the application); `settingsFile` keeps the
    /// updater's settings and the main window's geometry.
    explicit QuorvaneApp(AppFeature feature = AppFeature::live(),
                         std::filesystem::path settingsFile = UserDefaultsClient::standardSettingsFile());
    ~QuorvaneApp();

    QuorvaneApp(const QuorvaneApp&) = delete;
    QuorvaneApp& operator=(const QuorvaneApp&) = delete;

    /// Finishes the delegate's launch, then shows the main window (the root view on
    /// the whole store). `panels` are the panel views (the application's own by default).
    void launch(AppView::Panels panels = AppView::Panels::standard());

    /// Called once the main window has closed: ends the process when it has not
    /// ended within `deadline`. Quitting waits for the work in progress, and some
    /// work cannot stop at once (the read of a file on a share that stopped
    /// answering, the copy of a large style file); the window is gone, so the
    /// process would linger unseen. What such work leaves is cleared or taken up
    /// later, as after a crash.
    static void endProcessWithin(std::chrono::milliseconds deadline);

    Store& store() { return *store_; }
    AppDelegate& appDelegate() { return *appDelegate_; }
    /// Null before `launch`.
    MainWindow* mainWindow() const { return mainWindow_.get(); }

private:
    std::filesystem::path settingsFile_;
    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<MainWindow> mainWindow_;
};

}  // namespace quorvane
