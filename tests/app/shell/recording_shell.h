#pragma once
// The main window on a root store with test clients, recording every action the
// window (its menus and views) sends, in order. The root feature runs for real, so
// state changes as in the application; its stored values live in a spy.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QTest>

#include "app/dependencies/main_thread.h"
#include "app/main_window.h"
#include "kit/store/store.h"
#include "tests/app/support/user_defaults_spy.h"

namespace quorvane::test {

constexpr std::uint64_t sixteenGiB = 17179869184ull;

class RecordingShell {
public:
    using Store = kit::store::Store<AppFeature::State, AppFeature::Action>;

    /// `onboarded`: whether "hasCompletedOnboarding" was stored at an earlier launch;
    /// `configure` may replace the features' test clients before the store starts.
    explicit RecordingShell(bool onboarded, AppView::Panels panels = AppView::Panels::standard(),
                            const std::function<void(AppFeature&)>& configure = {})
        : feature_(makeFeature(onboarded, defaults_, configure)),
          store_(AppFeature::State(), kit::store::reducerOf(feature_),
                 [](std::function<void()> task) { postToMainThread(std::move(task)); }),
          window_(recordingView(), std::move(panels), [] { return sixteenGiB; }) {}

    ~RecordingShell() {
        // Effects still posting back are dropped with the store.
        store_.cancelAll();
    }

    MainWindow& window() { return window_; }
    AppView& appView() { return window_.appView(); }
    Store& store() { return store_; }
    const AppFeature::State& state() const { return store_.state(); }
    /// What the window sent, oldest first.
    std::vector<AppFeature::Action>& sent() { return sent_; }

    /// Shows the window, makes it the active one and lets the start-up settle.
    void show() {
        window_.show();
        window_.activateWindow();
        [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(&window_);
        settle();
    }

    /// Runs the event loop until the effects started so far have reported back.
    void settle() {
        for (int i = 0; i < 200 && (store_.runningEffectCount() > 0 || store_.activeJobCount() > 0); ++i)
            QTest::qWait(5);
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    static AppFeature makeFeature(bool onboarded, const std::shared_ptr<testing::UserDefaultsSpy>& defaults,
                                  const std::function<void(AppFeature&)>& configure) {
        if (onboarded) defaults->preset("hasCompletedOnboarding", true);
        AppFeature feature;
        feature.dependencies.userDefaults = testing::UserDefaultsSpy::client(defaults);
        feature.settings.dependencies.userDefaults = testing::UserDefaultsSpy::client(defaults);
        if (configure) configure(feature);
        return feature;
    }

    AppView::Store recordingView() {
        return AppView::Store([this] { return &store_.state(); },
                              [this](AppFeature::Action action) {
                                  sent_.push_back(action);
                                  store_.send(action);
                              },
                              [this](std::function<void(const AppFeature::State&)> onChange) {
                                  return store_.observeState(std::move(onChange));
                              });
    }

    std::shared_ptr<testing::UserDefaultsSpy> defaults_ = std::make_shared<testing::UserDefaultsSpy>();
    AppFeature feature_;
    Store store_;
    std::vector<AppFeature::Action> sent_;
    MainWindow window_;
};

}  // namespace quorvane::test
