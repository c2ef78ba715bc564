// The settings panel's tabs and its General tab, driven through the settings store.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/components/settings_view/general_settings_view.h"
#include "app/ui/components/settings_view/settings_view.h"
#include "tests/app/settings_view/settings_view_harness.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"
#include "tests/app/support/wheel.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Drives the General tab and the panel's tab bar through a real settings store, then compares what
// the view sent, what the store holds and what the widgets show. A state goes in before the view
// is built, and the view appears in the constructor, so whatever it sends on appearing is already
// in `h.sent` when a test body starts. Tests that compare the whole list after a user step clear
// it first. Control changes travel from the widget to the store and back to the widget, while
// `h.send` changes the store directly and is not recorded as sent by the view.
struct General : SettingsScreen<GeneralSettingsView> {
    explicit General(State initial = State()) : SettingsScreen(std::move(initial), {560, 760}) { view.show(); }

    // Matches on the exact visible text, so a reworded label has to be changed here too. The
    // result is null when no box carries that text, and the tests use it without checking.
    QCheckBox* toggle(const QString& text) const {
        for (auto* box : view.findChildren<QCheckBox*>())
            if (box->text() == text) return box;
        return nullptr;
    }
};

State sized(std::int64_t width, std::int64_t height) {
    State s;
    s.defaultWidth = width;
    s.defaultHeight = height;
    return s;
}

TEST(GeneralSettingsView, TheSizePickerShowsTheMatchingPresetOrNone) {
    // 800x600 equals no preset, so the picker must select nothing rather than the nearest size.
    const struct {
        std::int64_t width, height;
        const char* shown;  // empty: no row selected
    } cases[] = {{512, 512, "Square Small (512x512)"}, {1024, 1024, "Square (1024x1024)"}, {800, 600, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        General g(sized(c.width, c.height));
        auto* picker = g.child<QComboBox>("sizePicker");
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(picker->count(), 6);  // every preset but `custom`
        // An unselected QComboBox has a negative index. The null QString used for that case
        // compares equal to the empty string from the table, so one comparison serves both kinds
        // of row.
        EXPECT_EQ(picker->currentIndex() < 0 ? QString() : picker->currentText(), QString::fromUtf8(c.shown));
        // Selecting the row that matches the state must not be taken for a user's choice. The two
        // size actions are counted by type because a view shown with no known models also sends a
        // cache request.
        EXPECT_EQ(g.h.count<F::DefaultWidthChanged>() + g.h.count<F::DefaultHeightChanged>(), 0);
    }
}

TEST(GeneralSettingsView, ChoosingAPresetSendsWidthThenHeight) {
    General g(sized(800, 600));
    auto* picker = g.child<QComboBox>("sizePicker");
    // Drops the cache request sent when the view appeared, so the list below holds just the result
    // of the choice.
    g.h.sent.clear();
    const int row = picker->findText(QStringLiteral("Landscape Wide (1024x576)"));
    ASSERT_GE(row, 0);
    // QComboBox emits `activated` for a user's choice, not for `setCurrentIndex`. Emitting it by
    // hand does not move the current row, so the text checked at the end can only have changed
    // because the new size came back from the store.
    emit picker->activated(row);  // what a choice in the list does
    EXPECT_EQ(g.h.sent, (std::vector<Action>{F::DefaultWidthChanged{1024}, F::DefaultHeightChanged{576}}));
    EXPECT_EQ(picker->currentText(), QStringLiteral("Landscape Wide (1024x576)"));
}

TEST(GeneralSettingsView, TheWheelChangesADefaultOnlyOnceItsControlHasTheFocus) {
    General g(sized(512, 512));
    g.view.resize(560, 300);  // short: the tab scrolls
    // Qt gives a widget keyboard focus only while its window is active, so without this the
    // `setFocus` calls below would not take effect.
    QApplication::setActiveWindow(&g.view);
    auto* picker = g.child<QComboBox>("sizePicker");
    auto* slider = g.view.findChild<QSlider*>();
    g.h.sent.clear();
    // Neither control has the focus yet, so the turn must leave both values alone. The list type
    // is spelled out because the two pointers have different types and could not be deduced as
    // one.
    for (QWidget* control : std::initializer_list<QWidget*>{picker, slider}) test::turnWheel(*control, -1);
    EXPECT_TRUE(g.h.sent.empty());
    EXPECT_EQ(g.h.store.state().defaultWidth, 512);

    // One notch down moves the picker from 512x512 to the next row, 1152x640, which sends width
    // and then height. The slider then goes from the default 9 steps to 8. Focus is given once as
    // if by Tab and once as if by mouse, and both must let the wheel through.
    picker->setFocus(Qt::TabFocusReason);
    test::turnWheel(*picker, -1);
    slider->setFocus(Qt::MouseFocusReason);
    test::turnWheel(*slider, -1);
    EXPECT_EQ(g.h.sent, (std::vector<Action>{F::DefaultWidthChanged{1152}, F::DefaultHeightChanged{640},
                                             F::DefaultStepsChanged{8}}));
}

TEST(GeneralSettingsView, StepsSliderAndItsText) {
    General g;
    auto* text = g.child<QLabel>("stepsText");
    EXPECT_EQ(text->text(), QStringLiteral("9 steps \u2013 Recommended"));
    auto* slider = g.view.findChild<QSlider*>();
    g.h.sent.clear();
    // End jumps to the slider's maximum, 12, in a single change from 9, so one action is expected
    // rather than one for each step passed.
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_EQ(g.h.sent, std::vector<Action>{F::DefaultStepsChanged{12}});
    EXPECT_EQ(text->text(), QStringLiteral("12 steps \u2013 Extra Quality"));
    QTest::keyClick(slider, Qt::Key_End);  // already at the end: nothing more
    // Goes into the store without a user's touch. The slider must follow from 12 to 6 without
    // reporting its own movement, otherwise state and view would keep answering each other. The
    // one entry left in `sent` is the 12 from the first End key.
    g.h.send(F::DefaultStepsChanged{6});
    EXPECT_EQ(slider->value(), 6);
    EXPECT_EQ(text->text(), QStringLiteral("6 steps \u2013 Fast"));
    EXPECT_EQ(g.h.sent.size(), 1u);  // the state's own change sent nothing back
}

TEST(GeneralSettingsView, OfflineWarningShowsOnlyOfflineWithNoModels) {
    const struct {
        bool offline;
        std::vector<std::string> models;
        bool warns;
    } cases[] = {{false, {}, false}, {false, {"8-bit Model"}, false}, {true, {}, true}, {true, {"8-bit Model"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offline " << c.offline << ", models " << c.models.size());
        State s;
        s.offlineModeEnabled = c.offline;
        s.cachedModels = c.models;
        // With an empty list and no load running, the view would ask for the cache information as
        // it appears, and the answer could replace the list under test.
        s.isLoadingCacheInfo = true;  // keeps the list as given
        General g(s);
        EXPECT_EQ(g.shows(g.child("noModelsWarning")), c.warns);
        EXPECT_EQ(g.toggle("Offline Mode")->isChecked(), c.offline);
    }
}

TEST(GeneralSettingsView, UpdateControlsFollowOfflineModeAndARunningCheck) {
    // The columns follow simple rules: the toggle is enabled when online, the note shows when
    // offline, the button needs both online and no running check, and the spinner follows the
    // check alone. Offline with a check running therefore still shows the spinner.
    const struct {
        bool offline, checking;
        bool toggleEnabled, noteShown, buttonEnabled, spinnerShown;
    } cases[] = {
        {false, false, true, false, true, false},
        {false, true, true, false, false, true},
        {true, false, false, true, false, false},
        {true, true, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offline " << c.offline << ", checking " << c.checking);
        State s;
        s.offlineModeEnabled = c.offline;
        s.isCheckingForAppUpdates = c.checking;
        s.automaticAppUpdatesEnabled = true;
        General g(s);
        QCheckBox* automatic = g.toggle("Check for updates automatically");
        EXPECT_EQ(automatic->isEnabled(), c.toggleEnabled);
        EXPECT_TRUE(automatic->isChecked());  // disabled, it still shows the stored value
        // The note is looked up by its text and starts as not shown, so a missing label fails the
        // offline rows instead of being skipped.
        bool noteShown = false;
        for (auto* label : g.view.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Automatic updates disabled in offline mode"))
                noteShown = g.shows(label);
        EXPECT_EQ(noteShown, c.noteShown);
        EXPECT_EQ(g.button("Check for Updates")->isEnabled(), c.buttonEnabled);
        EXPECT_EQ(g.shows(g.view.findChild<look::ActivityIndicator*>()), c.spinnerShown);
    }
}

TEST(GeneralSettingsView, LastCheckedIsRelativeToTheFeaturesClockAndAbsentWithoutACheck) {
    General g;
    auto* line = g.child<QLabel>("lastChecked");
    EXPECT_FALSE(g.shows(line));
    State s;
    // The time is set against the harness's fixed clock, not the machine's, so the text reads "2
    // hours ago" whenever the test runs.
    s.lastAppUpdateCheck = fixedNow - 2h;
    General checked(s);
    // The label is looked up again because the earlier pointer belongs to the first screen's view.
    line = checked.child<QLabel>("lastChecked");
    EXPECT_TRUE(checked.shows(line));
    EXPECT_EQ(line->text(), QStringLiteral("Last checked: 2 hours ago"));
}

TEST(GeneralSettingsView, ControlsSendTheirActions) {
    General g;
    g.h.sent.clear();
    g.toggle("Automatically save images to Gallery")->click();
    g.toggle("Offline Mode")->click();
    // Offline mode must be off again before the next two clicks. It disables both the check button
    // and the automatic toggle, and `click()` on a disabled button does nothing, so their actions
    // would be missing from the list.
    g.toggle("Offline Mode")->click();
    g.button("Check for Updates")->click();
    g.toggle("Check for updates automatically")->click();
    EXPECT_EQ(g.h.sent,
              (std::vector<Action>{F::AutoSaveChanged{true}, F::OfflineModeChanged{true}, F::OfflineModeChanged{false},
                                   F::CheckForAppUpdates{}, F::AutomaticAppUpdatesChanged{true}}));
}

TEST(GeneralSettingsView, ResetToDefaultsAsksFirst) {
    State changed;
    // Both values differ from the defaults, false and 9, so the reset can be seen in the store.
    changed.autoSave = true;
    changed.defaultSteps = 20;
    General g(changed);
    g.h.sent.clear();
    g.button("Reset to Defaults")->click();
    // `click()` has already returned while the alert is open, so the alert does not block and the
    // test can press its buttons itself.
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Reset to Defaults?"));
    saveScreenshot(*alert, "settings", "general_reset_confirmation");
    alertButton(*alert, QStringLiteral("Cancel"))->click();
    EXPECT_TRUE(g.h.sent.empty());
    EXPECT_TRUE(g.h.store.state().autoSave);

    g.button("Reset to Defaults")->click();
    alertButton(*openAlert(), QStringLiteral("Reset"))->click();
    // One action is the whole list: the controls that move to the restored defaults must not send
    // changes of their own.
    EXPECT_EQ(g.h.sent, std::vector<Action>{F::ResetDefaults{}});
    EXPECT_FALSE(g.h.store.state().autoSave);
    EXPECT_EQ(g.h.store.state().defaultSteps, 9);
    for (const QSize size : {QSize(701, 540), QSize(1200, 800)}) {
        g.view.resize(size);
        saveScreenshot(g.view, "settings", QStringLiteral("general_%1x%2").arg(size.width()).arg(size.height()));
    }
}

TEST(GeneralSettingsView, ComingIntoViewAsksForTheCacheInformationOnlyWhenNoneIsKnown) {
    const struct {
        bool loading;
        std::vector<std::string> models;
        int requests;
    } cases[] = {{false, {}, 1}, {true, {}, 0}, {false, {"8-bit Model"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "loading " << c.loading << ", models " << c.models.size());
        State s;
        s.isLoadingCacheInfo = c.loading;
        s.cachedModels = c.models;
        General g(s);
        // The total is compared as well as the count by type, so appearing may send this one
        // request and nothing else. That is also why `sent` is not cleared here.
        EXPECT_EQ(g.h.sent.size(), static_cast<std::size_t>(c.requests));
        EXPECT_EQ(g.h.count<F::LoadModelCacheInfo>(), c.requests);
    }
}

TEST(SettingsView, TabsFollowTheStateAndSendTheirTags) {
    State s;
    s.selectedTab = F::SettingsTab::storage;
    SettingsHarness h(s);
    SettingsView view(h.view(), h.environment());
    view.resize(640, 720);
    view.show();
    QTabWidget* tabs = view.tabs();
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("General"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Storage"));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("Advanced"));
    EXPECT_EQ(tabs->currentIndex(), 1);  // opens on the tab held in the settings
    // Opening on the stored tab is not a choice by the user and must not be sent back as one.
    EXPECT_EQ(h.count<F::TabSelected>(), 0);

    h.sent.clear();
    tabs->tabBar()->setCurrentIndex(2);
    tabs->tabBar()->setCurrentIndex(0);
    std::vector<Action> tabActions;
    // Other actions are filtered out because a tab can send its own on coming into view, as
    // General does when no models are known.
    for (const Action& a : h.sent)
        if (std::holds_alternative<F::TabSelected>(a)) tabActions.push_back(a);
    // The tab titled "Advanced" at index 2 carries the tag `models`. Title, position and tag have
    // to be kept in step when tabs are added or moved.
    EXPECT_EQ(tabActions,
              (std::vector<Action>{F::TabSelected{F::SettingsTab::models}, F::TabSelected{F::SettingsTab::general}}));
    EXPECT_EQ(h.store.state().selectedTab, F::SettingsTab::general);
    h.send(F::TabSelected{F::SettingsTab::models});
    EXPECT_EQ(tabs->currentIndex(), 2);
}

TEST(GeneralSettingsView, Screenshots) {
    State s;
    s.defaultSteps = 8;
    s.autoSave = true;
    s.offlineModeEnabled = true;
    // Holds back the cache request, so the model list stays empty and the offline warning is in
    // the picture.
    s.isLoadingCacheInfo = true;
    s.lastAppUpdateCheck = fixedNow - 26h;
    SettingsHarness h(s);
    SettingsView view(h.view(), h.environment());
    view.resize(640, 860);
    saveScreenshot(view, "settings", "general_offline");

    State online;
    // 1152x640 is a preset, so the picker shows a selected row, next to the spinner and the
    // disabled button of a running check.
    online.defaultWidth = 1152;
    online.defaultHeight = 640;
    online.cachedModels = {"8-bit Model"};
    online.isCheckingForAppUpdates = true;
    SettingsHarness h2(online);
    SettingsView checking(h2.view(), h2.environment());
    checking.resize(640, 860);
    saveScreenshot(checking, "settings", "general_checking");
}

}  // namespace
}  // namespace quorvane::test
