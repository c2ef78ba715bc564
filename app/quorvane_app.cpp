#include "app/quorvane_app.h"

#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include <mlx/memory.h>

#include "app/dependencies/main_thread.h"
#include "app/main_window.h"

namespace quorvane {

QuorvaneApp::QuorvaneApp(AppFeature feature, std::filesystem::path settingsFile)
    : settingsFile_(settingsFile),
      appDelegate_(std::make_unique<AppDelegate>(std::move(settingsFile))),
      // Effects' actions come back through the Qt event loop, in the order sent.
      store_(std::make_unique<Store>(AppFeature::State(), kit::store::reducerOf(std::move(feature)),
                                     [](std::function<void()> task) { postToMainThread(std::move(task)); })) {
    // Before any tensor exists; the previous limit is of no interest.
    mlx::core::set_cache_limit(bufferCacheLimit);
}

void QuorvaneApp::endProcessWithin(std::chrono::milliseconds deadline) {
    // Written before the wait and straight to the standard error when it ends: by
    // then the process may be destroying its static objects, the loggers among them.
    const std::string line = "[quorvane.app] [warning] Work still running did not stop within " +
                             std::to_string(deadline.count()) + " ms of quitting; the process ends without it\n";
    std::thread([deadline, line] {
        std::this_thread::sleep_for(deadline);
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
        std::_Exit(0);
    }).detach();
}

QuorvaneApp::~QuorvaneApp() {
    // The views go before the store they observe.
    mainWindow_.reset();
}

void QuorvaneApp::launch(AppView::Panels panels) {
    // The updater exists before the window's start-up sends: the settings load reads its switch.
    appDelegate_->applicationDidFinishLaunching();
    mainWindow_ = std::make_unique<MainWindow>(store_->view(), std::move(panels));
    // The window opens where, and as large as, it was left (the default size the first time).
    const UserDefaultsClient defaults = UserDefaultsClient::live(settingsFile_);
    if (const auto saved = defaults.stringForKey(windowGeometryKey)) {
        mainWindow_->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    }
    mainWindow_->keepWithinScreen();
    mainWindow_->setGeometryRecorder([defaults](const QByteArray& geometry) {
        defaults.setString(geometry.toBase64().toStdString(), windowGeometryKey);
    });
    mainWindow_->show();
    // Typing at once writes the prompt (or what the panel left open names), not a sidebar button.
    if (QWidget* panel = mainWindow_->appView().panelView()) panel->setFocus(Qt::OtherFocusReason);
}

}  // namespace quorvane
