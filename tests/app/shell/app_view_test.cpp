// The root view on a recording store: the start-up sends, the sidebar and detail,
// the onboarding sheet and its close rules, and screenshots of the window with
// each panel and of each onboarding page.

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QLabel>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QToolButton>
#include <QTest>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include "app/onboarding_sheet.h"
#include "app/sidebar_button.h"
#include "app/ui/components/gallery_view/gallery_toolbar.h"
#include "app/ui/components/gallery_view/gallery_view.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/guide_drop_zone.h"
#include "app/ui/components/generation_view/guide_image_section.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/components/onboarding_view/model_option_card.h"
#include "app/ui/components/settings_view/settings_view.h"
#include "app/ui/look/focus_ring.h"
#include "tests/app/shell/recording_shell.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using Action = AppFeature::Action;
using Panel = AppFeature::Panel;

// Exercises the root view through its real widgets, with a new recording shell for each case. A
// test clicks, presses keys or sends to the store, lets the shell settle, and then compares three
// things: the actions recorded, the state, and the widgets on screen. Showing a shell sends
// actions of its own, so tests clear the record first or pick out the actions they care about.
// Panels and the onboarding sheet come and go with the state, so pointers to them are fetched
// again from the view after a change.
const Action checkFirstLaunch = AppFeature::CheckFirstLaunch{};
// Gallery and settings actions reach the root wrapped in its own action type, so the expected
// values need the wrapper too.
const Action loadInitialPage = AppFeature::Gallery{GalleryFeature::LoadInitialPage{}};
const Action loadSettings = AppFeature::Settings{SettingsFeature::LoadSettings{}};

// Keeps only the dismissals, in order and with repeats, so that start-up sends don't matter but a
// second dismissal still makes a comparison fail.
std::vector<Action> dismissals(const std::vector<Action>& sent) {
    std::vector<Action> found;
    for (const Action& action : sent)
        if (std::holds_alternative<AppFeature::DismissOnboarding>(action)) found.push_back(action);
    return found;
}

Action dismissOnboarding(std::optional<ModelVariant> model) { return AppFeature::DismissOnboarding{model}; }

/// The sheet's visible button with this text.
QPushButton* button(OnboardingSheet& sheet, const QString& text) {
    // Visibility is judged relative to the sheet, so a button with the same text on a page that
    // isn't showing is passed over.
    for (auto* b : sheet.findChildren<QPushButton*>())
        if (b->text() == text && b->isVisibleTo(&sheet)) return b;
    return nullptr;
}

// A failed assertion here returns from this helper only, and the calling test goes on. Such
// assertions also need a function that returns nothing.
void click(OnboardingSheet& sheet, const QString& text) {
    QPushButton* b = button(sheet, text);
    ASSERT_NE(b, nullptr) << "no visible button " << text.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

void chooseCard(OnboardingSheet& sheet, const QString& title) {
    // The first card with the title is clicked and ends the function, so reaching the line after
    // the loop means that none matched.
    for (auto* card : sheet.findChildren<ModelOptionCard*>())
        if (card->title() == title) return QTest::mouseClick(card, Qt::LeftButton);
    FAIL() << "no card " << title.toStdString();
}

TEST(AppViewTest, ShowingSendsTheThreeStartUpActionsInOrderOnce) {
    test::RecordingShell shell(/*onboarded=*/true);
    // Building the view must send nothing and make no panel; both wait for the first showing.
    EXPECT_TRUE(shell.sent().empty());
    EXPECT_EQ(shell.appView().panelView(), nullptr);
    shell.show();
    // Stops the test when there are fewer than three, since the next line builds a range of the
    // first three. Later sends are allowed and not compared.
    ASSERT_GE(shell.sent().size(), 3u);
    EXPECT_EQ(std::vector<Action>(shell.sent().begin(), shell.sent().begin() + 3),
              (std::vector<Action>{checkFirstLaunch, loadInitialPage, loadSettings}));
    EXPECT_EQ(shell.appView().onboardingSheet(), nullptr);  // completed at an earlier launch

    // Shown again (the window restored, say): the start-up actions are not sent
    // again (the panel's own appearance sends are its business).
    shell.sent().clear();
    shell.window().hide();
    shell.show();
    for (const Action& startUp : {checkFirstLaunch, loadInitialPage, loadSettings})
        EXPECT_EQ(std::count(shell.sent().begin(), shell.sent().end(), startUp), 0);
}

TEST(AppViewTest, TheSidebarAndTheDetailFollowTheState) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    AppView& view = shell.appView();
    // Collects each highlighted row and not just the first, so that two rows lit at once, or none,
    // also fail the comparison.
    const auto highlighted = [&] {
        std::vector<std::string> rows;
        for (Panel panel : Panel::allCases)
            if (view.sidebarButton(panel).isSelected()) rows.push_back(panel.rawValue());
        return rows;
    };
    EXPECT_EQ(highlighted(), std::vector<std::string>{"Generation"});

    // Settings comes twice in a row to cover a click on the row that is already selected.
    for (Panel panel : {Panel::gallery, Panel::settings, Panel::settings, Panel::generation}) {
        SCOPED_TRACE(panel.rawValue());
        shell.sent().clear();
        QTest::mouseClick(&view.sidebarButton(panel), Qt::LeftButton);
        shell.settle();
        // Clicking the row already selected sends it again and changes nothing visible.
        ASSERT_FALSE(shell.sent().empty());
        // Only the first action is compared, because a new panel may send its own when it appears.
        EXPECT_EQ(shell.sent().front(), Action(AppFeature::PanelSelected{panel}));
        EXPECT_EQ(highlighted(), std::vector<std::string>{panel.rawValue()});
        // Exactly one direct child means that the earlier panel has been taken down and not left
        // hidden beneath the new one.
        EXPECT_EQ(view.detail().findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
        EXPECT_EQ(qobject_cast<GalleryView*>(view.panelView()) != nullptr, panel == Panel::gallery);
    }

    // A change made by the root (an image's settings reused from the gallery) moves both.
    QTest::mouseClick(&view.sidebarButton(Panel::gallery), Qt::LeftButton);
    // Sent to the store without touching the sidebar, so the row and the panel can only follow
    // from the state.
    shell.store().send(AppFeature::Gallery{GalleryFeature::UseForRegeneration{GalleryItem{}}});
    shell.settle();
    EXPECT_EQ(highlighted(), std::vector<std::string>{"Generation"});
    EXPECT_EQ(qobject_cast<GalleryView*>(view.panelView()), nullptr);
}

TEST(AppViewTest, AFocusInThePanelTakenDownLandsInTheNewPanel) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    AppView& view = shell.appView();
    // The focus in the generation form; the root switches to the gallery (as
    // "Use Prompt" does the other way), not a click on a row.
    auto* generation = qobject_cast<GenerationView*>(view.panelView());
    ASSERT_NE(generation, nullptr);
    // The outer editor wraps the text widget that takes the focus, hence the two calls.
    QWidget* field = generation->promptSection()->editor()->editor();
    field->setFocus(Qt::MouseFocusReason);
    // Without the focus in the form to begin with, the rest of the test would prove nothing.
    ASSERT_TRUE(field->hasFocus());
    shell.store().send(AppFeature::PanelSelected{Panel::gallery});
    shell.settle();
    // When a focused widget is hidden, Qt passes the focus along the tab order, which could leave
    // it on a sidebar row.
    EXPECT_EQ(qobject_cast<SidebarButton*>(QApplication::focusWidget()), nullptr);
    // It lands in the new panel, on the gallery's search, where the next Tab goes on from.
    auto* gallery = qobject_cast<GalleryView*>(view.panelView());
    ASSERT_NE(gallery, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(&gallery->toolbar().searchField()));
    // And back, as "Use Prompt" does: on the prompt.
    shell.store().send(AppFeature::PanelSelected{Panel::generation});
    shell.settle();
    // Asked for again, because the first form was taken down with its panel and the old pointer no
    // longer counts.
    generation = qobject_cast<GenerationView*>(view.panelView());
    ASSERT_NE(generation, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(generation->promptSection()->editor()->editor()));
}

TEST(AppViewTest, CtrlTabSwitchesTheSettingsTabsWithTheFocusOnTheSidebar) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    AppView& view = shell.appView();
    SidebarButton& row = view.sidebarButton(Panel::settings);
    row.setFocus(Qt::TabFocusReason);
    // Space selects the row from the keyboard, which leaves the focus on the sidebar and not in
    // the panel, as the next assertion makes sure.
    QTest::keyClick(&row, Qt::Key_Space);
    shell.settle();
    ASSERT_TRUE(row.hasFocus());
    using Tab = SettingsFeature::SettingsTab;
    const auto tab = [&] { return shell.state().settings.selectedTab; };
    // The tabs are compared with the one selected at the start and not with a named one, so the
    // test doesn't depend on which tab comes first.
    const Tab first = tab();
    QTest::keyClick(&row, Qt::Key_Tab, Qt::ControlModifier);
    shell.settle();
    EXPECT_NE(tab(), first);
    // Shift with Tab arrives in Qt as the separate Backtab key, so that key is sent together with
    // both modifiers.
    QTest::keyClick(&row, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    shell.settle();
    EXPECT_EQ(tab(), first);

    // On another panel the keys leave the settings alone.
    QTest::mouseClick(&view.sidebarButton(Panel::generation), Qt::LeftButton);
    shell.settle();
    // The focus may be nowhere after the switch, in which case the window itself gets the key.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &shell.window(), Qt::Key_Tab,
                    Qt::ControlModifier);
    shell.settle();
    EXPECT_EQ(tab(), first);
}

// What a screen reader announces for the main inputs: their names, not their placeholders.
TEST(AppViewTest, TheMainInputsHaveNamesForScreenReaders) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    AppView& view = shell.appView();
    auto* generation = qobject_cast<GenerationView*>(view.panelView());
    ASSERT_NE(generation, nullptr);
    // The field is found by its object name, which therefore has to stay as it is.
    QWidget* seed = generation->findChild<QLineEdit*>(QStringLiteral("seedField"));
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(generation->promptSection()->editor()->editor()->accessibleName(), QStringLiteral("Prompt"));
    EXPECT_EQ(seed->accessibleName(), QStringLiteral("Seed"));

    // The gallery's inputs exist only while its panel is up, so the panel is switched before they
    // are looked for.
    shell.store().send(AppFeature::PanelSelected{Panel::gallery});
    shell.settle();
    auto* gallery = qobject_cast<GalleryView*>(view.panelView());
    ASSERT_NE(gallery, nullptr);
    EXPECT_EQ(gallery->toolbar().searchField().accessibleName(), QStringLiteral("Search prompts"));
    EXPECT_EQ(gallery->toolbar().sortPicker().accessibleName(), QStringLiteral("Sort"));
}

TEST(AppViewTest, TheColumnsKeepTheirLimits) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    QSplitter& splitter = shell.appView().splitter();
    EXPECT_EQ(splitter.sizes().front(), AppView::sidebarIdealWidth);
    // Dragged as a user does, by the handle between the columns.
    QSplitterHandle& handle = *splitter.handle(1);
    // Mouse positions are relative to the handle, so the wanted place in the splitter has to be
    // converted. With the handle at 260, dragging to 900 means a move to 640, and dragging to 50 a
    // move to -210.
    const auto dragTo = [&](int x) {
        const QPoint grip(0, handle.height() / 2);
        const QPoint to(x - handle.x(), handle.height() / 2);
        QTest::mousePress(&handle, Qt::LeftButton, {}, grip);
        QTest::mouseMove(&handle, to);
        QTest::mouseRelease(&handle, Qt::LeftButton, {}, to);
    };
    // Where the sidebar's edge is dragged, and where it stops.
    for (auto [wanted, expected] : {std::pair{50, 200}, {260, 260}, {900, 300}}) {
        SCOPED_TRACE(wanted);
        // Each drag starts where the last one ended. 50 is held at 200 and 900 at 300, while 260
        // lies within the limits and is kept.
        dragTo(wanted);
        EXPECT_EQ(splitter.sizes().front(), expected);
        EXPECT_GE(splitter.sizes().back(), 500);
    }
    shell.window().resize(300, 600);  // the window cannot get narrower than both minimums
    // The new size reaches the columns through events, so these are handled before the widths are
    // read.
    QApplication::processEvents();
    EXPECT_GE(shell.appView().sidebar().width(), 200);
    EXPECT_GE(shell.appView().detail().width(), 500);
}

TEST(AppViewTest, AFirstRunOpensTheOnboardingAfterTheStartUpSends) {
    test::RecordingShell shell(/*onboarded=*/false);
    shell.show();
    EXPECT_EQ(std::vector<Action>(shell.sent().begin(), shell.sent().begin() + 3),
              (std::vector<Action>{checkFirstLaunch, loadInitialPage, loadSettings}));
    OnboardingSheet* sheet = shell.appView().onboardingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // Modal to the window: the main window takes no input while the sheet is up.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &shell.window());
    EXPECT_NE(sheet->windowTitle(), shell.window().windowTitle());  // never taken for the main window
    click(*sheet, "Next");
    EXPECT_EQ(sheet->findChild<QLabel*>("memoryNote")->text(), QStringLiteral("Your computer has 16 GB RAM"));
}

TEST(AppViewTest, NeitherEscNorTheWindowManagersCloseEndsTheOnboarding) {
    struct Case {
        const char* name;
        std::function<void(OnboardingSheet&)> close;
    };
    const std::vector<Case> cases = {
        {"Esc on each page",
         [](OnboardingSheet& sheet) {
             // Esc is pressed on all three pages, but Next only on the first two, as the last page
             // has no further one.
             for (int page = 0; page < 3; ++page) {
                 QTest::keyClick(&sheet, Qt::Key_Escape);
                 if (page < 2) click(sheet, "Next");
             }
         }},
        {"the title bar's close",
         [](OnboardingSheet& sheet) {
             // As the window system delivers it.
             QCloseEvent close;
             // Marks the event as coming from outside the application. Without the mark it would
             // look like a close made by the program's own code, which is a different case.
             QSpontaneKeyEvent::setSpontaneous(&close);
             // Goes through notify because sendEvent would clear the mark just set.
             QApplication::instance()->notify(&sheet, &close);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingShell shell(/*onboarded=*/false);
        shell.show();
        ASSERT_NE(shell.appView().onboardingSheet(), nullptr);
        c.close(*shell.appView().onboardingSheet());
        shell.settle();
        // The record, the state and the sheet are all checked, since a sheet could vanish with the
        // state still set, or the state change without the sheet.
        EXPECT_TRUE(dismissals(shell.sent()).empty());
        EXPECT_TRUE(shell.state().showOnboarding);
        ASSERT_NE(shell.appView().onboardingSheet(), nullptr);
        EXPECT_TRUE(shell.appView().onboardingSheet()->isVisible());
    }
}

TEST(AppViewTest, CtrlQOnTheSheetQuitsWithoutEndingTheOnboarding) {
    test::RecordingShell shell(/*onboarded=*/false);
    shell.show();
    OnboardingSheet* sheet = shell.appView().onboardingSheet();
    ASSERT_NE(sheet, nullptr);
    // Key shortcuts of a window work only while it is the active one, so the sheet is made active
    // first.
    QApplication::setActiveWindow(sheet);
    QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier);
    shell.settle();

    EXPECT_FALSE(shell.window().isVisible()) << "Quit closes every window";
    EXPECT_TRUE(dismissals(shell.sent()).empty());  // the onboarding comes back at the next launch
}

TEST(AppViewTest, CtrlQQuitsWhileASheetOfTheGenerationPanelIsUp) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    // The wizard is opened through the state, so no guide image or click is needed.
    shell.store().send(AppFeature::Generation{GenerationFeature::ShowInpaintingWizard{}});
    shell.settle();
    auto* wizard = shell.window().findChild<InpaintingWizardSheet*>();
    ASSERT_NE(wizard, nullptr);
    ASSERT_TRUE(wizard->isVisible());
    QApplication::setActiveWindow(wizard);
    QTest::keyClick(wizard, Qt::Key_Q, Qt::ControlModifier);
    // The sheet and the window close over several turns of the event loop, so the test waits up to
    // two seconds and doesn't look at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell.window().isVisible(); }, 2000)) << "Quit closes every window";
    EXPECT_FALSE(shell.state().generation.inpaintingWizard);  // the wizard went first
}

TEST(AppViewTest, AClickOnTheMainWindowGivesTheKeyboardBackToTheSheet) {
    test::RecordingShell shell(/*onboarded=*/false);
    shell.show();
    OnboardingSheet* sheet = shell.appView().onboardingSheet();
    ASSERT_NE(sheet, nullptr);
    // The window manager makes the main window active, as openbox does on a click.
    shell.window().windowHandle()->requestActivate();
    // Asking the window system may take time or be ignored, so Qt's own active window is set as
    // well.
    QApplication::setActiveWindow(&shell.window());
    // The sheet takes the activation back while events run, so this polls for at most two seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == sheet; }, 2000));
    // Return then reaches the sheet: "Next".
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Return);
    // Steps count from 0, so 1 is the second page: Return pressed Next once.
    EXPECT_EQ(sheet->onboardingView().currentStep(), 1);
}

TEST(AppViewTest, GetStartedSendsTheChosenModelAndTheSheetClosesSilently) {
    struct Case {
        const char* name;
        std::function<void(OnboardingSheet&)> steps;
        ModelVariant expected;
    };
    // The first case touches no card and so gets the model chosen at the start, the 8-bit one. The
    // second goes back a page after choosing the full model, to show that the choice outlives
    // leaving the page.
    const std::vector<Case> cases = {
        {"Next, Next, Get Started",
         [](OnboardingSheet& s) {
             click(s, "Next");
             click(s, "Next");
             click(s, "Get Started");
         },
         ModelVariant::quantized8bit},
        {"Full Model, Back, Next, Next, Get Started",
         [](OnboardingSheet& s) {
             click(s, "Next");
             chooseCard(s, "Full Model");
             click(s, "Back");
             click(s, "Next");
             click(s, "Next");
             click(s, "Get Started");
         },
         ModelVariant::full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingShell shell(/*onboarded=*/false);
        shell.show();
        OnboardingSheet* sheet = shell.appView().onboardingSheet();
        ASSERT_NE(sheet, nullptr);
        // This pointer turns null when the sheet is deleted, which makes it possible to check for
        // that afterwards; a plain pointer would dangle.
        QPointer<OnboardingSheet> watched = sheet;
        c.steps(*sheet);
        shell.settle();
        // Exactly one dismissal: the state takes the sheet down in answer to the first, and that
        // closing must not send another.
        EXPECT_EQ(dismissals(shell.sent()), std::vector<Action>{dismissOnboarding(c.expected)});
        EXPECT_FALSE(shell.state().showOnboarding);
        EXPECT_EQ(shell.state().generation.selectedModel, c.expected);
        EXPECT_TRUE(watched.isNull());  // taken down by the state
    }
}

TEST(AppViewTest, ScreenshotsOfTheWindowWithEachPanelAndOfEachOnboardingPage) {
    {
        // The inner block ends this shell before the ones for the onboarding are built.
        test::RecordingShell shell(/*onboarded=*/true);
        shell.show();
        for (Panel panel : Panel::allCases) {
            QTest::mouseClick(&shell.appView().sidebarButton(panel), Qt::LeftButton);
            shell.settle();
            const QString path = test::saveScreenshot(
                shell.window(), "shell",
                QStringLiteral("window_%1").arg(QString::fromStdString(panel.rawValue()).toLower()));
            // Reads the picture back from disk, so a file that was never written fails here. The
            // size check holds only while one widget unit is one pixel.
            const QImage image(path);
            EXPECT_FALSE(image.isNull()) << path.toStdString();
            EXPECT_EQ(image.size(), shell.window().size());
        }
    }
    struct Choice {
        const char* card;
        const char* name;
    };
    for (const Choice& choice : {Choice{"8-bit Model", "8bit"}, Choice{"Full Model", "full"}}) {
        test::RecordingShell shell(/*onboarded=*/false);
        shell.show();
        OnboardingSheet& sheet = *shell.appView().onboardingSheet();
        // The card is on the second page, so it is chosen there first. Going back then lets the
        // loop take all three pages with the choice already made.
        click(sheet, "Next");
        chooseCard(sheet, QString::fromLatin1(choice.card));
        click(sheet, "Back");
        for (int page = 0; page < 3; ++page) {
            if (page > 0) click(sheet, "Next");
            const QString path = test::saveScreenshot(
                sheet, "shell", QStringLiteral("onboarding_page%1_%2").arg(page).arg(QString::fromLatin1(choice.name)));
            const QImage image(path);
            EXPECT_FALSE(image.isNull()) << path.toStdString();
            EXPECT_EQ(image.size(), sheet.size());
        }
    }
}

TEST(AppViewTest, EveryPanelFitsTheSmallestWindow) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    shell.window().resize(1, 1);  // as small as it goes
    shell.settle();
    // The tiny size asked for is raised to what the window allows, so the real one is read back.
    // It must equal the window's own minimum, which leaves no smaller size untested.
    const QSize smallest = shell.window().size();
    EXPECT_EQ(smallest, shell.window().minimumSizeHint());
    EXPECT_GE(shell.appView().detail().width(), AppView::detailMinimumWidth);
    EXPECT_GE(shell.appView().detail().height(), AppView::detailMinimumHeight);
    EXPECT_GE(shell.appView().sidebar().width(), AppView::sidebarMinimumWidth);
    // Checks the panel itself but photographs the whole window, and is called once for each panel
    // or settings tab after the shell has settled.
    const auto expectWhole = [&](QWidget& view, const QString& name) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_GE(view.width(), view.minimumSizeHint().width());
        EXPECT_GE(view.height(), view.minimumSizeHint().height());
        // No scrolling pane hides a part of its content at the side.
        for (auto* pane : view.findChildren<QScrollArea*>()) {
            // A resizable pane stretches its content to the viewport but not below the content's
            // minimum, so a wider minimum would push part of it out at the side. Height is left
            // out, as scrolling down is expected. Panes on hidden tabs are skipped.
            if (pane->widgetResizable() && pane->widget() && pane->isVisibleTo(&view)) {
                EXPECT_LE(pane->widget()->minimumSizeHint().width(), pane->viewport()->width())
                    << pane->widget()->metaObject()->className();
            }
        }
        test::saveScreenshot(shell.window(), "shell", QStringLiteral("window_smallest_") + name);
    };
    for (Panel panel : Panel::allCases) {
        QTest::mouseClick(&shell.appView().sidebarButton(panel), Qt::LeftButton);
        shell.settle();
        QWidget& view = *shell.appView().panelView();
        const QString name = QString::fromStdString(panel.rawValue()).toLower();
        // Only one settings tab shows at a time, so each is brought forward and checked in turn;
        // the tab's text becomes part of the picture's name.
        if (auto* settings = qobject_cast<SettingsView*>(&view)) {
            for (int tab = 0; tab < settings->tabs()->count(); ++tab) {
                settings->tabs()->setCurrentIndex(tab);
                shell.settle();
                expectWhole(view, name + QStringLiteral("_") + settings->tabs()->tabText(tab).toLower());
            }
        } else {
            expectWhole(view, name);
        }
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

/// The keyboard's marks at the smallest window and at 1200 by 800: the onboarding
/// sheet over the window with a focused card, and the generation form with the
/// focus on "Try an example" and on the guide image's drop zone.
TEST(AppViewTest, KeyboardFocusScreenshotsAtTheSmallestAndTheDefaultWindow) {
    // The size of 1 by 1 is raised to the window's minimum, and the suffix is taken from the size
    // asked for, not the one reached.
    for (QSize size : {QSize(1, 1), QSize(1200, 800)}) {
        test::RecordingShell shell(/*onboarded=*/false);
        shell.show();
        shell.window().resize(size);
        shell.settle();
        const QString suffix = size.width() == 1 ? QStringLiteral("smallest") : QStringLiteral("1200x800");
        OnboardingSheet& sheet = *shell.appView().onboardingSheet();
        QApplication::setActiveWindow(&sheet);
        click(sheet, "Next");
        // The click puts the focus on the first card, so that the Tab after it moves on from a
        // known place and arrives by keyboard.
        QTest::mouseClick(sheet.findChildren<ModelOptionCard*>().front(), Qt::LeftButton);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // to the full model's card
        ASSERT_TRUE(qobject_cast<ModelOptionCard*>(QApplication::focusWidget()));
        test::saveScreenshot(shell.window(), "shell", QStringLiteral("keyboard_window_under_onboarding_") + suffix);
        test::saveScreenshot(sheet, "shell", QStringLiteral("keyboard_onboarding_card_focused_") + suffix);
        click(sheet, "Next");
        test::saveScreenshot(sheet, "shell", QStringLiteral("keyboard_onboarding_tips_") + suffix);
        // Ends the onboarding, and settling takes the sheet down. Only then can the main window be
        // made active and its form take the keys.
        click(sheet, "Get Started");
        shell.settle();

        auto* view = qobject_cast<GenerationView*>(shell.appView().panelView());
        ASSERT_NE(view, nullptr);
        QApplication::setActiveWindow(&shell.window());
        QWidget* editor = view->promptSection()->editor()->editor();
        // The editor gets the focus as if by mouse, and Shift+Tab then steps back to the button
        // before it. This way the button's focus comes from the keyboard, as the picture needs.
        editor->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(editor, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), view->promptSection()->examplesButton());
        test::saveScreenshot(shell.window(), "shell", QStringLiteral("keyboard_examples_focused_") + suffix);
        QWidget* zone = view->guideImageSection()->dropZone();
        // The number of stops on the way is not fixed here. The limit of 30 keeps an unreachable
        // zone from looping for ever, and the check after the loop then fails.
        for (int i = 0; i < 30 && QApplication::focusWidget() != zone; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), zone);
        // Having the focus is not enough: the zone must also show its ring, since it was reached
        // with Tab.
        EXPECT_TRUE(look::showsFocusRing(*zone));
        test::saveScreenshot(shell.window(), "shell", QStringLiteral("keyboard_guide_zone_focused_") + suffix);
    }
}

}  // namespace
}  // namespace quorvane
