#include "app/ui/components/settings_view/settings_view.h"

#include <QSignalBlocker>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/ui/components/settings_view/advanced_settings_view.h"
#include "app/ui/components/settings_view/general_settings_view.h"
#include "app/ui/components/settings_view/storage_settings_view.h"
#include "app/ui/look/icons.h"

namespace quorvane {

using F = SettingsFeature;
using Tab = F::SettingsTab;

namespace {

/// The tabs in their order; the Advanced tab carries the `models` tag.
constexpr Tab::Case tabOrder[] = {Tab::general, Tab::storage, Tab::models};

int indexOf(Tab tab) {
    for (int i = 0; i < 3; ++i)
        if (tabOrder[i] == tab) return i;
    return 0;
}

}  // namespace

SettingsView::SettingsView(SettingsStore store, SettingsViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      tabs_(new QTabWidget),
      general_(new GeneralSettingsView(store_, environment)),
      storage_(new StorageSettingsView(store_, environment)),
      advanced_(new AdvancedSettingsView(store_, environment)) {
    setMinimumSize(500, 400);
    tabs_->setStyleSheet(QStringLiteral("QTabWidget::tab-bar { alignment: center; }"));
    tabs_->addTab(general_, look::icon(QStringLiteral("gearshape")), QStringLiteral("General"));
    tabs_->addTab(storage_, look::icon(QStringLiteral("internaldrive")), QStringLiteral("Storage"));
    tabs_->addTab(advanced_, look::icon(QStringLiteral("wrench.and.screwdriver")), QStringLiteral("Advanced"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(tabs_);
    // A focus handed to the panel (a switch made by the app) goes to the tabs.
    setFocusProxy(tabs_->tabBar());

    selectedTab_ = store_.bind([](const F::State& s) { return s.selectedTab; },
                               [this](Tab tab) {
                                   const QSignalBlocker blocker(tabs_);
                                   tabs_->setCurrentIndex(indexOf(tab));
                               },
                               [](Tab tab) { return F::Action{F::TabSelected{tab}}; });
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index >= 0 && index < 3) selectedTab_.set(tabOrder[index]);
    });
    // Ctrl+Tab and Ctrl+Shift+Tab go to the next and the previous tab from anywhere
    // in the window while the settings show (the sidebar's row among them), not only
    // from inside a tab's page.
    for (const auto& [keys, step] :
         {std::pair(QKeySequence::NextChild, 1), std::pair(QKeySequence::PreviousChild, -1)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, step] {
            tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) % tabs_->count());
        });
    }
}

}  // namespace quorvane
