// The main window's menu commands on a recording store: each shortcut sends its
// one action, Ctrl+N nothing, Ctrl+Backspace leaves a focused text input its
// word-delete, and a size still being typed goes with a generate shortcut.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/sidebar_button.h"
#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/gallery_view/gallery_toolbar.h"
#include "app/ui/components/gallery_view/gallery_view.h"
#include "tests/app/shell/recording_shell.h"
#include "tests/app/support/qt_application.h"

namespace quorvane {
namespace {

using Action = AppFeature::Action;
using Panel = AppFeature::Panel;

/// Presses a key combination where a real one goes: to the widget with the focus.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    // A fatal assertion returns only from the function it stands in, so a missing focus ends this
    // helper while the calling test goes on to its own checks.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the focus";
    QTest::keyClick(target, key, modifiers);
}

TEST(MainWindowTest, TheWindowIsTheMainOneAtItsDefaultSize) {
    test::RecordingShell shell(/*onboarded=*/true);
    EXPECT_EQ(shell.window().windowTitle(), QStringLiteral("Quorvane"));
    // The window is not shown in this test, so this is the size it was built with, before any
    // window manager could change it.
    EXPECT_EQ(shell.window().size(), QSize(1200, 800));
    QStringList menus;
    // Each menu's text carries an ampersand before its mnemonic letter. It is removed from the
    // returned copy, so the menu itself keeps its mnemonic.
    for (QAction* menu : shell.window().menuBar()->actions()) menus << menu->text().remove('&');
    EXPECT_EQ(menus, (QStringList{"File", "Generation", "Gallery", "Help"}));
}

TEST(MainWindowTest, EachShortcutSendsItsOneActionAndCtrlNNothing) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // The whole list of sent actions is compared, so an extra action fails a case just as a
        // missing one does, and the empty list for Ctrl+N means that nothing at all was sent.
        std::vector<Action> expected;
    };
    const std::vector<Case> cases = {
        {"Generate Image",
         Qt::Key_G,
         Qt::ControlModifier,
         {AppFeature::Generation{GenerationFeature::GenerateTapped{}}}},
        {"Refresh Gallery", Qt::Key_R, Qt::ControlModifier, {AppFeature::Gallery{GalleryFeature::LoadInitialPage{}}}},
        {"Check for Updates...",
         Qt::Key_U,
         Qt::ControlModifier | Qt::ShiftModifier,
         {AppFeature::Settings{SettingsFeature::CheckForAppUpdates{}}}},
        {"Clear Prompt",
         Qt::Key_Backspace,
         Qt::ControlModifier,
         {AppFeature::Generation{GenerationFeature::ClearPrompt{}}}},
        {"no New window", Qt::Key_N, Qt::ControlModifier, {}},
    };
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    // The focus sits on a button because a text input would keep Ctrl+Backspace for its own
    // word-delete, and the Clear Prompt case would then see no action.
    shell.appView().sidebarButton(Panel::generation).setFocus();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One shell serves all the cases, so the record is emptied first to hold only what this
        // key press sends.
        shell.sent().clear();
        press(c.key, c.modifiers);
        shell.settle();
        EXPECT_EQ(shell.sent(), c.expected);
    }
    EXPECT_EQ(QApplication::topLevelWidgets().count(&shell.window()), 1);
    EXPECT_EQ(shell.state().selectedPanel, Panel::generation);  // no command switches panels
}

TEST(MainWindowTest, CtrlBackspaceInAFocusedTextInputDeletesAWordAndSendsNothing) {
    // A stand-in generation screen with a multi-line editor, like the prompt's.
    AppView::Panels panels = AppView::Panels::standard();
    // This screen ignores the store it is given, so its editor sends no action for an edit and the
    // expected list for it below is empty. The editor is a child of the returned view, which lets
    // findChild reach it from the panel.
    panels.generation = [](AppView::GenerationStore) {
        auto* view = new QWidget;
        (new QVBoxLayout(view))->addWidget(new QPlainTextEdit(view));
        return view;
    };
    test::RecordingShell shell(/*onboarded=*/true, panels);
    shell.show();

    // `edited`: what the input itself sends for the edit (the gallery's search does).
    const auto deletesAWord = [&](QWidget& input, const std::function<QString()>& text,
                                  const std::vector<Action>& edited) {
        input.setFocus();
        shell.sent().clear();
        QTest::keyClick(&input, Qt::Key_Backspace, Qt::ControlModifier);
        // From "a red fox" with the cursor at the end, the key removes "fox" and leaves the space
        // before it.
        EXPECT_EQ(text(), QStringLiteral("a red "));
        EXPECT_EQ(shell.sent(), edited);  // no "Clear Prompt"
        // Emptied a second time so that the next comparison sees only what the menu item sends,
        // not the input's own edit.
        shell.sent().clear();
        // The menu item still clears the prompt from there.
        shell.window().clearPromptAction().trigger();
        EXPECT_EQ(shell.sent(), std::vector<Action>{AppFeature::Generation{GenerationFeature::ClearPrompt{}}});
    };
    {
        SCOPED_TRACE("multi-line editor");
        auto* editor = shell.appView().panelView()->findChild<QPlainTextEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->setPlainText("a red fox");
        // Setting the text leaves the cursor at the start, where there would be no word before it
        // to delete.
        editor->moveCursor(QTextCursor::End);
        deletesAWord(*editor, [editor] { return editor->toPlainText(); }, {});
    }
    {
        SCOPED_TRACE("the gallery's search field");
        QTest::mouseClick(&shell.appView().sidebarButton(Panel::gallery), Qt::LeftButton);
        // The view is asked for after the click, since the click changes which panel is shown. The
        // cast gives null if that panel is not the gallery.
        auto* gallery = qobject_cast<GalleryView*>(shell.appView().panelView());
        ASSERT_NE(gallery, nullptr);
        QLineEdit& search = gallery->toolbar().searchField();
        search.setText("a red fox");
        search.end(false);
        // Anything sent while the text was being set is cleared at the start of the helper, so the
        // one action expected here is the key's edit, with the text that is left.
        deletesAWord(search, [&search] { return search.text(); },
                     {AppFeature::Gallery{GalleryFeature::SearchTextChanged{"a red "}}});
    }
}

TEST(MainWindowTest, GenerateWithAnEmptyPromptChangesNothingOnAnyPanel) {
    test::RecordingShell shell(/*onboarded=*/true);
    shell.show();
    for (Panel panel : Panel::allCases) {
        SCOPED_TRACE(panel.rawValue());
        QTest::mouseClick(&shell.appView().sidebarButton(panel), Qt::LeftButton);
        shell.settle();
        // The key press needs a focused widget, and the panel's own button gives it one that is
        // not a text input.
        shell.appView().sidebarButton(panel).setFocus();
        // The copy is taken after the switch has settled, so the change of panel is not counted as
        // a difference made by the shortcut.
        const AppFeature::State before = shell.state();
        QWidget* shown = shell.appView().panelView();
        press(Qt::Key_G, Qt::ControlModifier);
        shell.settle();
        EXPECT_EQ(shell.state(), before);
        EXPECT_EQ(shell.store().runningEffectCount(), 0u);
        // The pointers are compared, so the panel must be the same widget as before, neither
        // switched nor built anew.
        EXPECT_EQ(shell.appView().panelView(), shown);
    }
}

// A shortcut moves no focus, so a size field being typed in has not finished its
// edit: the typed size is committed before the request, as a click would.
TEST(MainWindowTest, ASizeStillBeingTypedGoesWithTheGenerateRequest) {
    struct Case {
        const char* name;
        std::function<void(test::RecordingShell&)> generate;
    };
    const std::vector<Case> cases = {
        {"Ctrl+G", [](test::RecordingShell&) { press(Qt::Key_G, Qt::ControlModifier); }},
        {"Ctrl+Return", [](test::RecordingShell&) { press(Qt::Key_Return, Qt::ControlModifier); }},
        {"a click on Generate Image",
         [](test::RecordingShell& shell) {
             auto* button = shell.window().findChild<QPushButton*>(QStringLiteral("generateButton"));
             ASSERT_NE(button, nullptr);
             QTest::mouseClick(button, Qt::LeftButton);
         }},
    };
    using G = GenerationFeature;
    for (const Case& c : cases) {
        // Each way of generating runs once for each field, six runs in all, each on a new shell so
        // that a size committed in one cannot pass for the next.
        for (const bool width : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (width ? ", width" : ", height"));
            // The request itself fails at once; only what was sent before it matters here.
            test::RecordingShell shell(/*onboarded=*/true, AppView::Panels::standard(), [](AppFeature& feature) {
                // The return type is written out because a body that only throws would otherwise
                // be deduced to return void.
                feature.generation.dependencies.zImageService.generate =
                    [](const GenerationParameters&, bool, const ZImageService::ProgressHandler&,
                       std::stop_token) -> GeneratedImage { throw kit::CancellationError(); };
            });
            shell.show();
            shell.store().send(AppFeature::Generation{G::PresetSelected{DimensionPreset::custom}});
            // The request needs a prompt, since generating with an empty one changes nothing, as
            // the test above checks.
            shell.store().send(AppFeature::Generation{G::PromptChanged{"a red fox"}});
            shell.settle();
            auto* section = shell.window().findChild<DimensionsSection*>();
            ASSERT_NE(section, nullptr);
            QLineEdit* field = width ? section->widthField() : section->heightField();
            field->setFocus();
            // With the old value selected, the typed digits replace it; otherwise they would be
            // inserted into it and the size would not be 768.
            field->selectAll();
            QTest::keyClicks(field, QStringLiteral("768"));
            // Emptied after the typing and before the request, so the size counts only if it is
            // sent because of the request. An action sent during the typing would be dropped here.
            shell.sent().clear();
            c.generate(shell);
            const Action tapped = AppFeature::Generation{G::GenerateTapped{}};
            // A shortcut clicks the button after a short press animation.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return std::ranges::find(shell.sent(), tapped) != shell.sent().end(); }, 1000));
            const Action typed = width ? Action(AppFeature::Generation{G::WidthChanged{768}})
                                       : Action(AppFeature::Generation{G::HeightChanged{768}});
            // The checks below read the first two entries, so the test stops if there are fewer.
            // More are allowed, since what follows the request does not matter here.
            ASSERT_GE(shell.sent().size(), 2u);
            // The order is the point: the size must come before the tap, or the request would
            // start with the old one.
            EXPECT_EQ(shell.sent().front(), typed);
            EXPECT_EQ(shell.sent().at(1), tapped);
            // The size must also have reached the state, not only have been sent.
            EXPECT_EQ(width ? shell.state().generation.width : shell.state().generation.height, 768);
        }
    }
}

}  // namespace
}  // namespace quorvane
