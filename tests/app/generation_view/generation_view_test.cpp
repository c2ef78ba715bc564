// The generation screen's prompt section, generate button and preview, driven
// through a store with the feature's reducer on test clients; the reducer records
// every action it receives. Screenshots go to <build>/screenshots/generation_view/.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/ui/components/generation_view/fitted_image_view.h"
#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/info_button.h"
#include "app/ui/components/generation_view/preset_prompt.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/look/line_limited_label.h"
#include "app/ui/look/toggle_switch.h"
#include "kit/base/cancellation.h"
#include "kit/store/store.h"
#include "tests/app/support/dark_look.h"
#include "tests/app/support/png_bytes.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using State = GenerationFeature::State;
using Action = GenerationFeature::Action;

// Drives the generation screen's widgets with synthetic mouse and key events and checks both
// directions: input must reach the store as the expected actions, and a changed state must show in
// the widgets. A test typically fills a State, builds a Recorded store from it, shows a widget
// bound to that store, acts, and then compares the recorded actions, the state and what is
// visible. The store is declared before its widget, so the widget is destroyed first. Screenshots
// taken on the way are all saved under the area named here.
const QString area = QStringLiteral("generation_view");

/// The generation feature on test clients: a generation runs until it is
/// cancelled, the clipboard only counts what it is given.
GenerationFeature testFeature(std::shared_ptr<int> clipboardWrites) {
    GenerationFeature feature;
    feature.dependencies.uuid = [] { return std::string("00000000-0000-0000-0000-0000000000AA"); };
    // The counter is shared, so the test can still read it after the feature has moved into the
    // store's reducer. An empty optional is not counted.
    feature.dependencies.pasteboard = [clipboardWrites](const std::optional<QImage>& image) {
        if (image) ++*clipboardWrites;
    };
    feature.dependencies.zImageService.generate = [](const GenerationParameters&, bool,
                                                     const ZImageService::ProgressHandler&, std::stop_token stop) {
        // Polls the stop token every 5 ms, at most 1000 times, so a run that nobody cancels still
        // ends after roughly five seconds. Both ways out lead to the throw below, so no image ever
        // comes from a generation in these tests.
        for (int i = 0; i < 1000 && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw kit::CancellationError();
        // Never reached, but it gives the lambda its return type; with only the throw, the type
        // would be deduced as void.
        return GeneratedImage{};
    };
    return feature;
}

/// The generation store on test clients, recording the actions it reduces.
struct Recorded {
    // The order of these members matters. They are initialised from top to bottom, and the store's
    // reducer and executor use the three above it; on destruction the store goes first, while the
    // queue and the list still exist.
    kit::store::MainQueue queue;
    std::vector<Action> sent;
    std::shared_ptr<int> clipboardWrites = std::make_shared<int>(0);
    kit::store::Store<State, Action> store;

    // The reducer captures `this`, so a Recorded has to stay where it was built: a copy would go
    // on recording into the first one's list.
    explicit Recorded(State initial = {})
        : store(
              std::move(initial),
              [this, feature = testFeature(clipboardWrites)](State& state, const Action& action) {
                  // Recorded before reducing, so the list holds actions in the order they arrive,
                  // including those that leave the state unchanged.
                  sent.push_back(action);
                  return feature.reduce(state, action);
              },
              queue.executor()) {}

    GenerationViewStore view() { return store.view(); }
    // Empties the whole list, so actions recorded earlier are lost too; compare them before
    // calling this.
    void send(const Action& action) {
        store.send(action);
        sent.clear();  // the test's own action is not the view's
    }
};

/// A widget shown in a window of its own, sized like the left pane.
template <class Widget>
std::unique_ptr<Widget> shown(Recorded& r, int width = 368) {
    // The widget gets only the store's view, so `r` has to outlive the returned pointer.
    auto widget = std::make_unique<Widget>(r.view());
    // heightForWidth is negative for a widget whose height does not depend on its width; the size
    // hint's height is used then.
    widget->resize(width,
                   widget->heightForWidth(width) > 0 ? widget->heightForWidth(width) : widget->sizeHint().height());
    widget->show();
    // Keyboard focus and shortcuts work only in the active window. Tests that rely on them also
    // wait for the activation, since the window system may grant it later.
    QApplication::setActiveWindow(widget.get());
    QCoreApplication::processEvents();
    return widget;
}

/// `widget` and its parents are shown.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

/// A 1152 by 640 picture: an evening sky over a hill.
QImage landscape() {
    QImage image(1152, 640, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 640);
    sky.setColorAt(0, QColor(0x2B, 0x3A, 0x67));
    sky.setColorAt(0.6, QColor(0xF2, 0x8C, 0x4B));
    sky.setColorAt(1, QColor(0xFC, 0xD3, 0x8A));
    // A new QImage of a given size holds undefined pixels, so the sky has to cover the whole
    // rectangle before anything else is drawn.
    painter.fillRect(image.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0xF1, 0xC9));
    painter.drawEllipse(QPointF(820, 380), 70, 70);
    painter.setBrush(QColor(0x1F, 0x2A, 0x3A));
    // The centre lies below the picture's lower edge, so only the cap shows: 900 - 420 puts the
    // hilltop at y = 480, under the sun, which ends at y = 450.
    painter.drawEllipse(QPointF(400, 900), 900, 420);
    return image;
}

// Width and height are taken as given and not compared with the data, which lets a test pair a
// plausible size with bytes that cannot be decoded.
GeneratedImage generated(std::vector<std::uint8_t> data, std::int64_t width, std::int64_t height) {
    GeneratedImage image;
    image.id = "00000000-0000-0000-0000-000000000001";
    image.imageData = std::move(data);
    image.width = width;
    image.height = height;
    return image;
}

// Prompt section.

TEST(PromptSectionViewTest, TypingSendsTheWholeTextOnEveryEdit) {
    Recorded r;
    auto section = shown<PromptSection>(r);
    QPlainTextEdit* editor = section->editor()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("ab"));
    // Comparing the whole list also shows that writing the new state back into the editor causes
    // no further edit; an echo would add a third action.
    EXPECT_EQ(r.sent,
              (std::vector<Action>{GenerationFeature::PromptChanged{"a"}, GenerationFeature::PromptChanged{"ab"}}));
    EXPECT_EQ(r.store.state().prompt, "ab");
    EXPECT_EQ(editor->toPlainText(), QStringLiteral("ab"));

    // Leaves only the two deletions in the list. The last one has to arrive as an empty text, or
    // the state would keep a letter the editor no longer shows.
    r.sent.clear();
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_EQ(r.sent,
              (std::vector<Action>{GenerationFeature::PromptChanged{"a"}, GenerationFeature::PromptChanged{""}}));
}

TEST(PromptSectionViewTest, StateChangesRenderWithoutSending) {
    Recorded r;
    auto section = shown<PromptSection>(r);
    // The test processes no events between a send and its checks, so the section has to update
    // during the send itself.
    r.send(GenerationFeature::PromptChanged{"a lighthouse at dawn"});
    EXPECT_EQ(section->editor()->text(), QStringLiteral("a lighthouse at dawn"));
    EXPECT_FALSE(section->editor()->isPlaceholderShown());

    // Enhancement allowed, switch off: the row and the tip, no panel.
    EXPECT_FALSE(visible(section->enhancementRow()));
    r.send(GenerationFeature::SetPromptEnhancementEnabled{true});
    EXPECT_TRUE(visible(section->enhancementRow()));
    EXPECT_FALSE(section->enhanceSwitch()->isChecked());
    EXPECT_TRUE(visible(section->tipLine()));
    EXPECT_FALSE(visible(section->enhancedPanel()));

    // The switch follows the state; the tip goes, the panel waits for a report.
    r.send(GenerationFeature::EnhancePromptToggled{true});
    EXPECT_TRUE(section->enhanceSwitch()->isChecked());
    EXPECT_FALSE(visible(section->tipLine()));
    EXPECT_FALSE(visible(section->enhancedPanel()));
    r.send(GenerationFeature::EnhancedPromptReceived{"a tall lighthouse"});
    EXPECT_TRUE(visible(section->enhancedPanel()));
    EXPECT_EQ(section->enhancedText()->text(), QStringLiteral("a tall lighthouse"));

    // Enhancement switched off in the settings: row and panel go, the tip returns.
    r.send(GenerationFeature::SetPromptEnhancementEnabled{false});
    // A received text alone does not keep the panel open: it also depends on enhancement being
    // allowed.
    EXPECT_FALSE(visible(section->enhancementRow()));
    EXPECT_FALSE(visible(section->enhancedPanel()));
    EXPECT_TRUE(visible(section->tipLine()));
    EXPECT_TRUE(r.sent.empty());
}

TEST(PromptSectionViewTest, TheSwitchSendsItsNewValue) {
    State initial;
    // The row with the switch is hidden while enhancement is not allowed, and a click needs a
    // visible switch.
    initial.promptEnhancementEnabled = true;
    Recorded r(initial);
    auto section = shown<PromptSection>(r);
    QTest::mouseClick(section->enhanceSwitch(), Qt::LeftButton);
    EXPECT_EQ(r.sent, std::vector<Action>{GenerationFeature::EnhancePromptToggled{true}});
    EXPECT_TRUE(r.store.state().enhancePrompt);
    EXPECT_TRUE(section->enhanceSwitch()->isChecked());
    QTest::mouseClick(section->enhanceSwitch(), Qt::LeftButton);
    // The first toggle is still in the list, so only the newest action is compared. Wrapping it in
    // Action gives both sides the same type.
    EXPECT_EQ(r.sent.back(), Action(GenerationFeature::EnhancePromptToggled{false}));
    EXPECT_FALSE(section->enhanceSwitch()->isChecked());
}

TEST(PromptSectionViewTest, AnExampleReplacesThePrompt) {
    State initial;
    initial.prompt = "something else";
    Recorded r(initial);
    auto section = shown<PromptSection>(r);
    const QList<QAction*> categories = section->examplesMenu()->actions();
    QStringList names;
    for (QAction* category : categories) names << category->text();
    EXPECT_EQ(names, (QStringList{"Animals", "Art", "Fantasy", "Food", "Nature", "Urban"}));
    // Index 3 is Food in the sorted names checked above, and front is its only example.
    QAction* food = categories[3]->menu()->actions().front();
    EXPECT_EQ(food->text(), QStringLiteral("Gourmet Dish"));
    food->trigger();
    // Choosing the same example again sends it again, although the prompt already has that text;
    // the list below therefore expects two equal actions.
    food->trigger();
    const std::string dish = PresetPrompt::presets("Food")[0].prompt;
    EXPECT_EQ(r.sent,
              (std::vector<Action>{GenerationFeature::PromptChanged{dish}, GenerationFeature::PromptChanged{dish}}));
    EXPECT_EQ(section->editor()->text(), QString::fromStdString(dish));
}

TEST(PromptSectionViewTest, APromptReplacedFromOutsideComesBackWithUndo) {
    Recorded r;
    auto section = shown<PromptSection>(r);
    QPlainTextEdit* editor = section->editor()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("my careful prompt"));
    // An example, then the menu's Clear Prompt: each is one step back.
    section->examplesMenu()->actions()[3]->menu()->actions().front()->trigger();
    // This change comes through the store, not from typing, and still has to be undoable. The
    // editor therefore cannot simply call setPlainText for a new state, as that clears the undo
    // history.
    r.send(GenerationFeature::PromptChanged{""});
    EXPECT_TRUE(section->editor()->text().isEmpty());
    // Steps back in reverse order: the first undo revokes the clearing and brings the example
    // back, the second revokes the example and brings back the typed text.
    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(section->editor()->text(), QString::fromStdString(PresetPrompt::presets("Food")[0].prompt));
    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(section->editor()->text(), QStringLiteral("my careful prompt"));
    EXPECT_EQ(r.store.state().prompt, "my careful prompt");  // what undo brings back is the prompt again
}

TEST(PromptSectionViewTest, UseThisSendsThePromptThenSwitchesEnhancementOff) {
    State initial;
    initial.promptEnhancementEnabled = true;
    initial.enhancePrompt = true;
    initial.prompt = "fox";
    // Holds an enclosing pair of quotes and an inner pair around one word. Only the outer pair may
    // go, so the prompt expected below still has "golden" in quotes.
    initial.enhancedPromptPreview = "\"A red fox in a snowy forest, \"golden\" light\"";
    Recorded r(initial);
    auto section = shown<PromptSection>(r);
    ASSERT_TRUE(visible(section->useThisButton()));
    QTest::mouseClick(section->useThisButton(), Qt::LeftButton);
    // The list fixes the order as well: the prompt is replaced first, and only then is enhancement
    // switched off.
    EXPECT_EQ(r.sent,
              (std::vector<Action>{GenerationFeature::PromptChanged{"A red fox in a snowy forest, \"golden\" light"},
                                   GenerationFeature::EnhancePromptToggled{false}}));
    EXPECT_EQ(section->editor()->text(), QStringLiteral("A red fox in a snowy forest, \"golden\" light"));
    EXPECT_FALSE(visible(section->enhancedPanel()));
    EXPECT_TRUE(visible(section->tipLine()));
    EXPECT_FALSE(section->enhanceSwitch()->isChecked());
}

TEST(PromptSectionViewTest, AnEnhancedTextShowsAtMostFourLines) {
    State initial;
    initial.promptEnhancementEnabled = true;
    initial.enhancePrompt = true;
    std::string longText;
    // 40 repeats of 24 characters make 960, far more than four lines can hold at the pane's width.
    for (int i = 0; i < 40; ++i) longText += "a richly detailed scene ";
    initial.enhancedPromptPreview = longText;
    Recorded r(initial);
    auto section = shown<PromptSection>(r);
    const QStringList lines = section->enhancedText()->shownLines();
    // Has to stop the test when it fails, because back() must not be called on an empty list.
    ASSERT_EQ(lines.size(), 4);
    // U+2026 is the ellipsis, which tells the reader that the text goes on.
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    const int lineHeight = section->enhancedText()->fontMetrics().lineSpacing();
    // The label takes exactly four line heights, so no part of a fifth line shows.
    EXPECT_EQ(section->enhancedText()->height(), 4 * lineHeight);
    QTest::mouseClick(section->useThisButton(), Qt::LeftButton);
    // The long text ends with a blank, so equality also shows that nothing is trimmed on the way
    // into the prompt.
    EXPECT_EQ(r.store.state().prompt, longText);  // the whole text, not the lines shown
}

TEST(PromptSectionViewTest, Screenshots) {
    State off;
    off.prompt = "A cozy cabin in a snowy pine forest at night, warm light in the windows";
    Recorded plain(off);
    auto section = shown<PromptSection>(plain);
    test::saveScreenshot(*section, area, "prompt_section_enhancement_off");

    // Each further state starts from the one before, so the pictures differ only in what
    // enhancement adds. Each gets a store of its own, because the state is handed over at
    // construction.
    State on = off;
    on.promptEnhancementEnabled = true;
    Recorded allowed(on);
    auto withRow = shown<PromptSection>(allowed);
    test::saveScreenshot(*withRow, area, "prompt_section_enhancement_allowed");

    on.enhancePrompt = true;
    on.enhancedPromptPreview =
        "\"A cozy log cabin nestled in a snowy pine forest at night, warm golden light glowing from frosted windows, "
        "smoke curling from the chimney, a starry sky above, soft moonlight on fresh snow, tranquil winter "
        "atmosphere, highly detailed, cinematic composition, photorealistic, 8k, volumetric lighting, crisp "
        "shadows, serene and inviting mood\"";
    Recorded enhanced(on);
    auto withPanel = shown<PromptSection>(enhanced);
    test::saveScreenshot(*withPanel, area, "prompt_section_enhanced_panel");

    State empty;
    Recorded blank(empty);
    auto emptySection = shown<PromptSection>(blank);
    test::saveScreenshot(*emptySection, area, "prompt_section_empty");

    // Index 4 is Nature in the sorted category list.
    QMenu* nature = emptySection->examplesMenu()->actions()[4]->menu();
    test::saveScreenshot(*emptySection->examplesMenu(), area, "examples_menu");
    test::saveScreenshot(*nature, area, "examples_menu_nature");
    emptySection->examplesMenu()->hide();
    nature->hide();
}

// Prompt editor and info button.

TEST(PromptTextViewTest, PlaceholderOnlyWhileEmptyAndUnfocused) {
    QWidget window;
    // A second widget that can take the focus; without it the editor could not be made to lose the
    // focus within the window.
    auto* other = new QPushButton(QStringLiteral("elsewhere"), &window);
    auto* view = new PromptTextView(QStringLiteral("Describe what you want to see..."), &window);
    view->setGeometry(0, 40, 300, 100);
    window.resize(300, 140);
    window.show();
    QApplication::setActiveWindow(&window);
    // Focus checks mean nothing in an inactive window, so the test ends here if the activation
    // does not come in time.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    EXPECT_TRUE(view->isPlaceholderShown());
    EXPECT_FALSE(view->isFocused());

    // A click on the placeholder focuses the editor and hides it, though still empty.
    QTest::mouseClick(view->editor()->viewport(), Qt::LeftButton, {}, QPoint(12, 14));
    // Focus alone is enough to hide the placeholder; the text is still empty at this point.
    EXPECT_TRUE(view->isFocused());
    EXPECT_FALSE(view->isPlaceholderShown());
    test::saveScreenshot(window, area, "prompt_editor_focused_empty");

    other->setFocus();
    EXPECT_FALSE(view->isFocused());
    EXPECT_TRUE(view->isPlaceholderShown());

    // Blanks are text: no placeholder. Showing a value sends nothing.
    int edits = 0;
    QObject::connect(view, &PromptTextView::textEdited, [&] { ++edits; });
    // Emptiness is judged on the raw text, so a blank and a line break count as content. The
    // counter must stay at 0 through both calls: if setText reported an edit, showing a state
    // would send it back to the store.
    view->setText(QStringLiteral(" \n"));
    EXPECT_FALSE(view->isPlaceholderShown());
    view->setText(QString());
    EXPECT_TRUE(view->isPlaceholderShown());
    EXPECT_EQ(edits, 0);
    test::saveScreenshot(window, area, "prompt_editor_unfocused_empty");
}

TEST(InfoButtonTest, PressingTogglesA280WidePopoverThatGrowsWithItsText) {
    QWidget window;
    auto* shortInfo = new InfoButton(QStringLiteral("Short help."), &window);
    // Twelve repeats make 348 characters, enough to wrap over several lines in a popover of fixed
    // width.
    auto* longInfo = new InfoButton(QString(QStringLiteral("A long help text that wraps. ")).repeated(12), &window);
    longInfo->move(40, 0);
    window.resize(200, 40);
    window.show();
    QCoreApplication::processEvents();

    QTest::mouseClick(shortInfo, Qt::LeftButton);
    EXPECT_TRUE(shortInfo->isPopoverShown());
    EXPECT_EQ(shortInfo->popover()->width(), 280);
    test::saveScreenshot(*shortInfo->popover(), area, "info_popover_short");
    // The second press on the same button has to close the popover, not close and reopen it.
    QTest::mouseClick(shortInfo, Qt::LeftButton);
    EXPECT_FALSE(shortInfo->isPopoverShown());

    QTest::mouseClick(longInfo, Qt::LeftButton);
    EXPECT_TRUE(longInfo->isPopoverShown());
    EXPECT_EQ(longInfo->popover()->width(), 280);
    // The short popover is closed by now but keeps its size, so its height can still serve as the
    // measure.
    EXPECT_GT(longInfo->popover()->height(), 2 * shortInfo->popover()->height());
    const auto* text = longInfo->popover()->findChild<QLabel*>(QStringLiteral("infoText"));
    ASSERT_NE(text, nullptr);
    // heightForWidth gives the height the wrapped text needs at the label's real width; a smaller
    // label would lose its last lines.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));  // nothing cut off
    test::saveScreenshot(*longInfo->popover(), area, "info_popover_long");

    longInfo->hide();  // leaving the screen closes it
    EXPECT_FALSE(longInfo->isPopoverShown());
}

// Generate button and progress.

TEST(GenerateButtonViewTest, AnEmptyPromptDisablesTheButtonAndItsShortcut) {
    Recorded r;
    auto button = shown<GenerateButton>(r);
    // The shortcut fires only in an active window. Without this wait, the check that nothing is
    // sent would pass for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(button.get()));
    EXPECT_FALSE(button->generateButton()->isEnabled());
    QTest::keyClick(button.get(), Qt::Key_Return, Qt::ControlModifier);
    // An animated click is released after about 100 ms, so an action sent by mistake would have
    // arrived within this wait.
    QTest::qWait(150);  // a shortcut clicks the button after a short press animation
    EXPECT_TRUE(r.sent.empty());

    // Only an empty prompt disables the button; a single blank is enough to enable it.
    r.send(GenerationFeature::PromptChanged{" "});
    EXPECT_TRUE(button->generateButton()->isEnabled());
    QTest::keyClick(button.get(), Qt::Key_Return, Qt::ControlModifier);
    // Returns as soon as the first action arrives and gives up after a second. The checks below
    // then stop the test before front() is called on an empty list.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !r.sent.empty(); }, 1000));
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(r.sent.front(), Action(GenerationFeature::GenerateTapped{}));
}

TEST(GenerateButtonViewTest, CancelSendsCancelGenerationAndTheButtonReturnsAtOnce) {
    State running;
    running.prompt = "a cat";
    // The running state is written by hand and no generation is behind it, so Cancel has to bring
    // the button back from the state alone. 3 of 9 steps gives the 33% expected below.
    running.isGenerating = true;
    running.generationStage = "Denoising";
    running.generationStep = 3;
    running.generationTotalSteps = 9;
    Recorded r(running);
    auto button = shown<GenerateButton>(r);
    EXPECT_FALSE(visible(button->generateButton()));
    EXPECT_EQ(button->findChild<QLabel*>(QStringLiteral("progressText"))->text(), QStringLiteral("Creating image..."));
    EXPECT_EQ(button->findChild<QLabel*>(QStringLiteral("progressPercent"))->text(), QStringLiteral("33%"));
    EXPECT_FALSE(visible(button->findChild<QLabel*>(QStringLiteral("downloadNote"))));
    test::saveScreenshot(*button, area, "progress_denoising");

    QTest::mouseClick(button->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, std::vector<Action>{GenerationFeature::CancelGeneration{}});
    // Checked straight after the click, without processing events: the button must not wait for
    // the worker to end. It is enabled because the prompt is still there.
    EXPECT_TRUE(visible(button->generateButton()));
    EXPECT_FALSE(visible(button->cancelButton()));
    EXPECT_TRUE(button->generateButton()->isEnabled());
}

TEST(GenerateButtonViewTest, ADoubleClickStartsOrCancelsOnceAndTheNextClickCounts) {
    State ready;
    ready.prompt = "a cat";
    Recorded r(ready);
    auto button = shown<GenerateButton>(r);
    ASSERT_TRUE(QTest::qWaitForWindowActive(button.get()));

    // Cancel takes Generate's place under the pointer: the double-click's second
    // press must not cancel what its first started.
    QTest::mouseClick(button->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(visible(button->cancelButton()));
    QTest::mouseClick(button->cancelButton(), Qt::LeftButton);  // the double-click's second click
    // Only the start is recorded: a click on Cancel within the double-click interval after
    // Generate is ignored, although Cancel is already visible.
    EXPECT_EQ(r.sent, std::vector<Action>{GenerationFeature::GenerateTapped{}});
    EXPECT_TRUE(visible(button->cancelButton()));

    // The margin of 50 ms puts the next click safely past the interval, so it counts as a click of
    // its own.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(button->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(visible(button->generateButton()));
    // The same guard works the other way round: Generate has just taken Cancel's place, so this
    // click is ignored and the list ends with the cancellation.
    QTest::mouseClick(button->generateButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (std::vector<Action>{GenerationFeature::GenerateTapped{}, GenerationFeature::CancelGeneration{}}));
    EXPECT_TRUE(visible(button->generateButton()));
}

TEST(GenerateButtonViewTest, TheKeyboardFocusGoesFromGenerateToCancelAndBack) {
    State ready;
    ready.prompt = "a cat";
    Recorded r(ready);
    auto button = shown<GenerateButton>(r);
    ASSERT_TRUE(QTest::qWaitForWindowActive(button.get()));
    button->generateButton()->setFocus(Qt::TabFocusReason);

    // The focused button disappears when it is pressed. The focus has to land on Cancel, or
    // keyboard users would have to search for it.
    QTest::keyClick(button->generateButton(), Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(button->cancelButton()); }, 1000));
    EXPECT_TRUE(button->cancelButton()->hasFocus());

    // Follows without the pause the mouse needs in the double-click test, so the guard against a
    // second click must not swallow a key press.
    QTest::keyClick(button->cancelButton(), Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return visible(button->generateButton()); }, 1000));
    EXPECT_TRUE(button->generateButton()->hasFocus());
}

TEST(GenerateButtonViewTest, DownloadProgressAndScreenshots) {
    State downloading;
    downloading.prompt = "a cat";
    downloading.isGenerating = true;
    downloading.generationStage = "Downloading";
    // For this stage both fields count files, as the expected text shows; 3 of 12 gives 25%.
    downloading.downloadedBytes = 3;
    downloading.totalDownloadBytes = 12;
    Recorded r(downloading);
    auto button = shown<GenerateButton>(r);
    EXPECT_EQ(button->findChild<QLabel*>(QStringLiteral("progressText"))->text(),
              QStringLiteral("Downloading: 3/12 files"));
    EXPECT_EQ(button->findChild<QLabel*>(QStringLiteral("progressPercent"))->text(), QStringLiteral("25%"));
    // Compared with a quarter of the bar's maximum, so the check holds whatever scale the bar
    // uses.
    EXPECT_EQ(button->progressBar()->value(), button->progressBar()->maximum() / 4);
    auto* note = button->findChild<QLabel*>(QStringLiteral("downloadNote"));
    EXPECT_TRUE(visible(note));
    EXPECT_EQ(note->text(), QStringLiteral("Downloading AI model (one-time setup)"));
    test::saveScreenshot(*button, area, "progress_downloading_3_of_12");

    // A progress value that is not a number: an empty bar at 0%.
    State broken = downloading;
    // The stage has to leave the download as well: there, 3 of 12 would win over the reported
    // progress and the NaN would never be read.
    broken.generationStage = "Decoding";
    broken.generationProgress = std::numeric_limits<double>::quiet_NaN();
    Recorded nan(broken);
    auto nanButton = shown<GenerateButton>(nan);
    // Converting NaN to an integer is undefined in C++, so it has to be caught before it reaches
    // the bar's value.
    EXPECT_EQ(nanButton->progressBar()->value(), 0);
    EXPECT_EQ(nanButton->findChild<QLabel*>(QStringLiteral("progressPercent"))->text(), QStringLiteral("0%"));

    State ready;
    ready.prompt = "a cat";
    Recorded idle(ready);
    auto idleButton = shown<GenerateButton>(idle);
    test::saveScreenshot(*idleButton, area, "generate_button");
}

// Preview.

TEST(PreviewSectionViewTest, ShowsTheImageWithItsSizeAndSendsItsActions) {
    State initial;
    initial.currentImage = generated(test::pngBytes(landscape()), 1152, 640);
    Recorded r(initial);
    auto preview = shown<PreviewSection>(r, 720);
    // The preview gets its final size here, and the events are processed so that the layout has
    // settled before the image rectangle is measured.
    preview->resize(720, 560);
    QCoreApplication::processEvents();
    EXPECT_TRUE(preview->isShowingImage());
    EXPECT_EQ(preview->imageView()->image().size(), QSize(1152, 640));
    EXPECT_EQ(preview->findChild<QLabel*>(QStringLiteral("previewSize"))->text(), QStringLiteral("1152 x 640"));
    // Fitted: the whole width, the height in proportion.
    const QRectF fitted = preview->imageView()->imageRect();
    EXPECT_DOUBLE_EQ(fitted.width(), preview->imageView()->width());
    // The ratio is 1.8, so a view 720 wide would show the picture 400 high. The small tolerance
    // allows for rounding in the division.
    EXPECT_NEAR(fitted.height(), fitted.width() * 640 / 1152, 0.01);
    test::saveScreenshot(*preview, area, "preview_1152x640");

    // Finds a button by its shown text and clicks the first match. A missing text is reported as a
    // failure, so a renamed button cannot pass unnoticed.
    auto click = [&](const char* text) {
        for (auto* b : preview->findChildren<QPushButton*>()) {
            if (b->text() == QLatin1String(text)) return QTest::mouseClick(b, Qt::LeftButton);
        }
        ADD_FAILURE() << "no button " << text;
    };
    click("Save to Gallery");
    // The save under way: the button says so and takes no second click.
    QPushButton& save = preview->saveButton();
    // The text changes while saving, so looking for "Save to Gallery" would now find nothing; the
    // second click below goes through the reference instead.
    EXPECT_FALSE(save.isEnabled());
    EXPECT_EQ(save.text(), QStringLiteral("Saving..."));
    QTest::mouseClick(&save, Qt::LeftButton);
    click("Copy");
    click("Export");
    // The list holds a single save although the button was clicked twice, because a disabled
    // button ignores the mouse.
    EXPECT_EQ(r.sent, (std::vector<Action>{GenerationFeature::SaveToGallery{}, GenerationFeature::CopyToClipboard{},
                                           GenerationFeature::ExportImage{}}));
    EXPECT_EQ(*r.clipboardWrites, 1);
    // Saving blocks only its own button; the others stay usable meanwhile.
    for (auto* b : preview->findChildren<QPushButton*>())
        if (b != &save) EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();

    r.sent.clear();
    click("Clear");
    EXPECT_EQ(r.sent, std::vector<Action>{GenerationFeature::ClearCurrentImage{}});
    EXPECT_FALSE(preview->isShowingImage());
}

TEST(PreviewSectionViewTest, PlaceholderWithoutAnImageOrWithUndecodableData) {
    Recorded none;
    auto empty = shown<PreviewSection>(none, 720);
    empty->resize(720, 560);
    EXPECT_FALSE(empty->isShowingImage());
    // Without an image there is nothing to save, copy, export or clear, so every button of the
    // section has to be hidden.
    for (auto* b : empty->findChildren<QPushButton*>()) EXPECT_FALSE(visible(b)) << b->text().toStdString();
    test::saveScreenshot(*empty, area, "preview_placeholder");

    State broken;
    // Starts like a PNG and then breaks off, so decoding fails. The size given beside it looks
    // valid, which shows that the section goes by the decoded picture and not by these numbers.
    broken.currentImage = generated({0x89, 'P', 'N', 'G', 1, 2, 3}, 512, 512);
    Recorded bad(broken);
    auto undecodable = shown<PreviewSection>(bad, 720);
    EXPECT_FALSE(undecodable->isShowingImage());

    // An image arriving later replaces the placeholder.
    bad.send(GenerationFeature::GenerationCompleted{generated(test::pngBytes(landscape()), 1152, 640)});
    // The same widget switches over when the state changes; it is not built anew.
    EXPECT_TRUE(undecodable->isShowingImage());
}

// The screen as it stands.

TEST(GenerationViewTest, CtrlReturnWhileTypingGenerates) {
    Recorded r;
    GenerationView view(r.view());
    view.resize(1000, 640);
    view.show();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    r.sent.clear();  // the catalogue asked for on appearance
    QPlainTextEdit* editor = view.promptSection()->editor()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("a cat"));
    // The editor has the focus and would normally take Return as a line break, so the shortcut has
    // to win over it.
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.sent.size() > 5; }, 1000));
    // The exact count matters: a typed line break would send one more PromptChanged and make it
    // seven.
    ASSERT_EQ(r.sent.size(), 6u);  // five edits, then the run; no line break typed
    EXPECT_EQ(r.sent.back(), Action(GenerationFeature::GenerateTapped{}));
    EXPECT_EQ(r.store.state().prompt, "a cat");
}

TEST(GenerationViewTest, Screenshot) {
    State state;
    state.prompt = "A breathtaking mountain landscape at sunset, golden hour lighting";
    state.promptEnhancementEnabled = true;
    state.currentImage = generated(test::pngBytes(landscape()), 1152, 640);
    Recorded r(state);
    GenerationView view(r.view());
    view.resize(1100, 700);
    test::saveScreenshot(view, area, "generation_view");
}

TEST(GenerationViewTest, DarkScreenshot) {
    // Declared outside the inner block, so the view and its store are gone before the dark look
    // ends.
    test::DarkLook dark;
    {
        State state;
        state.prompt = "A cozy cabin in a snowy pine forest at night";
        state.promptEnhancementEnabled = true;
        state.enhancePrompt = true;
        state.enhancedPromptPreview =
            "A cozy log cabin nestled in a snowy pine forest at night, warm golden light glowing from frosted "
            "windows, smoke curling from the chimney, a starry sky above";
        // Shows a run in progress, 4 of 9 steps, beside an earlier image, so the progress and the
        // preview appear in the same picture.
        state.isGenerating = true;
        state.generationStage = "Denoising";
        state.generationStep = 4;
        state.generationTotalSteps = 9;
        state.currentImage = generated(test::pngBytes(landscape()), 1152, 640);
        Recorded r(state);
        GenerationView view(r.view());
        view.resize(1100, 700);
        const QImage image(test::saveScreenshot(view, area, "generation_view_dark"));
        // Samples a point near the top left corner. Lightness runs from 0 to 255, so a window
        // still drawn in light colours fails the limit of 64.
        EXPECT_LT(image.pixelColor(5, 5).lightness(), 64);
    }
}

}  // namespace
}  // namespace quorvane
