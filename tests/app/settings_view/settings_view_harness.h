#pragma once
// A settings store for the settings views: the real settings reducer on test
// clients, a hand-run main queue for its effects, a record of every action the
// views send, and an environment with a fixed clock, home folder and memory whose
// browser and file manager only record what they were asked to open.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <QApplication>
#include <QSize>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "app/features/settings/settings_feature.h"
#include "app/ui/components/settings_view/settings_view_environment.h"
#include "kit/store/main_queue.h"
#include "kit/store/store.h"
#include "tests/support/temp_dir.h"

namespace quorvane::test {

using F = SettingsFeature;
using State = F::State;
using Action = F::Action;

constexpr std::uint64_t sixteenGiB = 16ull << 30;
const F::Date fixedNow = F::Date(std::chrono::seconds(1'700'000'000));

struct SettingsHarness {
    kit::store::MainQueue mainQueue;
    std::shared_ptr<std::atomic<int>> deletions = std::make_shared<std::atomic<int>>(0);
    kit::store::Store<State, Action> store;
    /// What the views sent, in order (not what effects sent back).
    std::vector<Action> sent;
    std::vector<QUrl> opened;
    std::uint64_t memory = sixteenGiB;
    testing::TempDir dataFolder{"quorvane-settings-view"};

    explicit SettingsHarness(State initial = State())
        : store(std::move(initial), reducer(deletions), mainQueue.executor()) {}

    SettingsStore view() {
        auto& s = store;
        return SettingsStore(
            [&s] { return &s.state(); },
            [this](Action action) {
                sent.push_back(action);
                store.send(action);
            },
            [&s](std::function<void(const State&)> onChange) { return s.observeState(std::move(onChange)); });
    }

    SettingsViewEnvironment environment() {
        return {
            .now = [] { return fixedNow; },
            .homeFolder = [] { return QStringLiteral("/home/bob"); },
            .applicationDataFolder = [this] { return dataFolder.path(); },
            .physicalMemory = [this] { return memory; },
            .openUrl = [this](const QUrl& url) { opened.push_back(url); },
            .hubStylesAddress = QStringLiteral("https://hub.example/styles"),
            .styleToolAddress = QStringLiteral("https://maker.example/tool"),
        };
    }

    /// Sets state as the reducer would have (for showing a screen in a given state).
    void send(const Action& action) { store.send(action); }

    /// Runs the effects' actions until `done` holds (at most two seconds).
    bool runUntil(const std::function<bool()>& done) { return mainQueue.runUntil(done, std::chrono::seconds(2)); }

    template <class Case>
    int count() const {
        int n = 0;
        for (const Action& a : sent) n += std::holds_alternative<Case>(a);
        return n;
    }

private:
    static kit::store::Store<State, Action>::Reducer reducer(const std::shared_ptr<std::atomic<int>>& deletions) {
        F feature;
        feature.dependencies.zImageService.deleteModelCache = [deletions] { ++*deletions; };
        return kit::store::reducerOf(feature);
    }
};

/// A settings tab over its own harness, with ways to find what it shows.
template <class View>
struct SettingsScreen {
    SettingsHarness h;
    View view;

    SettingsScreen(State initial, QSize size) : h(std::move(initial)), view(h.view(), h.environment()) {
        view.resize(size);
    }

    template <class T = QWidget>
    T* child(const char* name) const {
        return view.template findChild<T*>(QLatin1String(name));
    }
    /// The first button with `text` that shows when the view does.
    QPushButton* button(const QString& text) const {
        for (auto* b : view.template findChildren<QPushButton*>())
            if (b->text() == text && b->isVisibleTo(&view)) return b;
        return nullptr;
    }
    bool shows(QWidget* w) const { return w && w->isVisibleTo(&view); }
};

/// The alert shown at the top level (window-modal message boxes are top-level windows).
inline QMessageBox* openAlert() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

/// The alert's button with `text`.
inline QPushButton* alertButton(QMessageBox& alert, const QString& text) {
    for (QAbstractButton* b : alert.buttons())
        if (b->text() == text) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

}  // namespace quorvane::test
