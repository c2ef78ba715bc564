// The whole generation screen: which sections each model family shows, the
// "More options" region, the catalogue asked for on every appearance, the
// "Error" alert, both sheets with their close rules, a walkthrough on the real
// reducer with a scripted generation, and screenshots at 1200 by 800
// (<build>/screenshots/generation_view3/).

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app_view.h"
#include "app/ui/components/generation_view/guide_drop_zone.h"
#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/error_alert.h"
#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/look/toggle_switch.h"
#include "app/ui/components/generation_view/base_model_section.h"
#include "app/ui/components/generation_view/guide_image_section.h"
#include "app/ui/components/generation_view/inpainting_configured_summary.h"
#include "app/ui/components/generation_view/inpainting_section.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/prompt_strength_section.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/components/generation_view/style_import_sheet.h"
#include "app/ui/components/generation_view/style_section.h"
#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"
#include "app/features/generation/generation_feature.h"
#include "app/ui/look/focus_ring.h"
#include "core/models/zimage_service_error.h"
#include "tests/app/support/dark_look.h"
#include "tests/app/support/fake_view_store.h"
#include "tests/app/generation/scripted_generation.h"
#include "tests/app/support/png_bytes.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"
#include "tests/app/support/sample_picture.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Recorded = test::RecordingStore<GenerationFeature>;
using Actions = std::vector<Action>;

const QString area = QStringLiteral("generation_view3");
// Also serves as the "generous window" in the sizing tests: the check that button labels are shown
// runs only for this size.
const QSize screenSize(1200, 800);

// Null counts as hidden, so the accessors' results can be passed without a check. The window
// itself need not be on screen for the answer to be true.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// Counts the actions of one alternative and ignores their contents. It suits the tests where other
// actions, such as those sent by effects, may be in the record too.
template <class Case>
std::size_t count(const Actions& actions) {
    return std::count_if(actions.begin(), actions.end(),
                         [](const Action& action) { return std::holds_alternative<Case>(action); });
}

/// The button labelled `text` inside `root`.
QPushButton* button(QWidget& root, const QString& text) {
    // Hidden buttons are passed over, and the text must match exactly. A button that has dropped
    // its label for a symbol is not found, so the lookup fits wide windows only; with no match the
    // result is null.
    for (QPushButton* candidate : root.findChildren<QPushButton*>()) {
        if (candidate->text() == text && candidate->isVisibleTo(&root)) return candidate;
    }
    return nullptr;
}

bool showsLabel(QWidget& root, const QString& text) {
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (label->text() == text && label->isVisibleTo(&root)) return true;
    }
    return false;
}

/// What the left pane shows from top to bottom: the sections and dividers in the
/// form's order, as names. The scrolling part is laid out whole (the view is made
/// tall enough), so top to bottom is the form's order.
std::vector<std::string> paneContents(GenerationView& view) {
    // Each entry pairs a vertical position with a name, so sorting the pairs gives the order on
    // screen; equal positions would fall back to the alphabet.
    std::vector<std::pair<int, std::string>> shown;
    const auto add = [&](QWidget* widget, const std::string& name) {
        // The sections have different parents, so their positions are converted to the view's
        // coordinates before they are compared. Hidden widgets are left out, which is how the
        // turbo group's dividers vanish for the base models.
        if (visible(widget)) shown.emplace_back(widget->mapTo(&view, QPoint()).y(), name);
    };
    add(view.promptSection(), "prompt");
    add(view.styleSection(), "style");
    add(view.inpaintingSection(), "inpainting");
    add(view.guideImageSection(), "guide");
    add(view.dimensionsSection(), "size");
    add(view.moreOptions(), "more options");
    add(view.generateButton(), "generate");
    // The scrolling form and the fixed part with the Generate button share this parent, so the
    // search has to start here to find the divider above the button.
    QWidget* leftPane = view.formPane()->parentWidget();
    for (QFrame* line : leftPane->findChildren<QFrame*>()) {
        // Sections may draw horizontal lines of their own. Only a line placed directly in the
        // scrolled form, the turbo group or the left pane counts as a divider between sections.
        if (line->frameShape() == QFrame::HLine && line->parentWidget() &&
            !qobject_cast<MoreOptionsGroup*>(line->parentWidget()) &&
            !line->parentWidget()->inherits("QAbstractButton")) {
            if (line->parentWidget() == view.formPane()->widget() || line->parentWidget() == view.turboGroup() ||
                line->parentWidget() == leftPane) {
                add(line, "divider");
            }
        }
    }
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> names;
    for (const auto& [y, name] : shown) names.push_back(name);
    return names;
}

// Sections by model family.

TEST(GenerationScreenTest, TheTurboGroupAndPromptStrengthFollowTheModel) {
    struct Case {
        ModelVariant model;
        std::vector<std::string> pane;
        bool promptStrength;
    };
    // Twelve entries. The base list lacks the three turbo sections and four dividers, which leaves
    // five, with one divider above the button.
    const std::vector<std::string> turbo = {"prompt", "divider", "style", "divider",      "inpainting", "divider",
                                            "guide",  "divider", "size",  "more options", "divider",    "generate"};
    const std::vector<std::string> base = {"prompt", "size", "more options", "divider", "generate"};
    const Case cases[] = {
        {ModelVariant::full, turbo, false},
        {ModelVariant::quantized8bit, turbo, false},
        {ModelVariant::baseFull, base, true},
        {ModelVariant::baseQuantized8bit, base, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model.rawValue());
        State state;
        state.selectedModel = c.model;
        // Prompt strength sits inside "More options". With that region closed it would be hidden
        // for each model and the check on it would prove nothing.
        state.showAdvancedSettings = true;
        Recorded r(state);
        GenerationView view(r.view());
        view.resize(screenSize.width(), 2400);
        view.show();
        EXPECT_EQ(paneContents(view), c.pane);
        EXPECT_EQ(visible(view.moreOptions()->promptStrengthSection()), c.promptStrength);
    }

    // Switching the family adds and removes the group at once.
    State open;
    open.showAdvancedSettings = true;  // the switch in view
    Recorded r(open);
    GenerationView view(r.view());
    view.show();
    // No events are processed between the action and the checks, so the view has to follow the
    // state within the send itself.
    r.send(G::BaseModelToggled{true});
    EXPECT_FALSE(visible(view.turboGroup()));
    r.send(G::BaseModelToggled{false});
    EXPECT_TRUE(visible(view.turboGroup()));
    EXPECT_TRUE(visible(view.guideImageSection()));

    // A focus in the group that goes moves to the switch, not on to the size menu
    // (whose wheel would then change the size under a scrolling pointer).
    QApplication::setActiveWindow(&view);
    // The section may hand the focus on to a widget inside it, so the next lines ask the view who
    // got it and make sure it lies in the group that is about to be hidden.
    view.styleSection()->setFocus(Qt::TabFocusReason);
    QWidget* focusedInGroup = view.focusWidget();
    ASSERT_TRUE(focusedInGroup && view.turboGroup()->isAncestorOf(focusedInGroup));
    r.send(G::BaseModelToggled{true});
    QWidget* baseSwitch = view.moreOptions()->baseModelSection()->baseSwitch();
    // When a focused widget is hidden, Qt by itself moves the focus to the next one in the Tab
    // order. The view has to prevent that and choose the switch.
    EXPECT_EQ(view.focusWidget(), baseSwitch);

    // Switched back from the keyboard on a short window: the sections return above
    // the switch, and the pane follows it so it stays in view.
    view.resize(1200, 600);
    // Lets the new size reach the layout, so the scrolling below works with the short window's
    // real height.
    QCoreApplication::processEvents();
    view.formPane()->ensureWidgetVisible(baseSwitch);
    r.send(G::BaseModelToggled{false});
    // Gives the event loop time to lay out the returning sections and do any scrolling that waits
    // for it; the switch's position means nothing before then.
    QTest::qWait(20);
    // The switch's rectangle in the viewport's coordinates. The check asks for all of it to be
    // inside, so a switch cut at the edge fails.
    const QRect inViewport(baseSwitch->mapTo(view.formPane()->viewport(), QPoint()), baseSwitch->size());
    EXPECT_TRUE(view.formPane()->viewport()->rect().contains(inViewport)) << inViewport.y();
}

TEST(GenerationScreenTest, TabReachesTheExamplesAndTheGuideZoneWhichSpaceAndReturnOpen) {
    Recorded r;
    GenerationView view(r.view());
    view.resize(screenSize);
    view.show();
    QApplication::setActiveWindow(&view);
    QWidget* examples = view.promptSection()->examplesButton();
    QWidget* zone = view.guideImageSection()->dropZone();
    QWidget* editor = view.promptSection()->editor()->editor();

    // The focus walks the form by Tab from its first stop to the Generate button.
    std::vector<QWidget*> stops;
    if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();  // Tab from the window itself
    // Stops when the focus is lost, when it comes round to the first stop, or after 60 presses.
    // The limit matters if some widget keeps Tab for itself: it would be added again and again and
    // the walk would never come round.
    for (int i = 0; i < 60 && stops.size() < 60; ++i) {
        // QTest delivers a key to the widget it is given and not to the focused one, so the
        // receiver has to be looked up for every press.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &view, Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        if (!focus || (!stops.empty() && focus == stops.front())) break;
        stops.push_back(focus);
    }
    // A widget that was never reached gets the number of stops as its position: with 20 stops it
    // is 20. That is why the two checks below compare with the size before the order is judged.
    const auto at = [&](QWidget* w) { return std::find(stops.begin(), stops.end(), w) - stops.begin(); };
    ASSERT_LT(at(examples), std::ssize(stops)) << "\"Try an example\" is not a Tab stop";
    ASSERT_LT(at(zone), std::ssize(stops)) << "the guide image's zone is not a Tab stop";
    EXPECT_LT(at(examples), at(editor));  // in the order they show
    EXPECT_LT(at(editor), at(zone));

    r.sent.clear();
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        // Set again for every key so that each press starts from the same focus. The Tab reason
        // tells the zone that the focus came from the keyboard, as it would for a user.
        zone->setFocus(Qt::TabFocusReason);
        QTest::keyClick(zone, key);
    }
    // One browse action for each key: Space, Return, and Enter on the keypad, which Qt treats as a
    // key of its own.
    EXPECT_EQ(count<G::BrowseGuideImage>(r.sent), 3u);
    EXPECT_TRUE(look::showsFocusRing(*zone));
    test::saveScreenshot(view, area, "keyboard_guide_zone_focused");
}

TEST(GenerationScreenTest, MoreOptionsSendsOneToggleAndFollowsTheState) {
    Recorded r;
    GenerationView view(r.view());
    view.show();
    // Showing the view has already asked for the catalogue. That action is dropped so the click
    // can be compared with an exact list.
    r.sent.clear();
    MoreOptionsGroup* more = view.moreOptions();
    QTest::mouseClick(more->header(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ToggleAdvancedSettings{}}));
    EXPECT_TRUE(visible(more->content()));
    // Closed by the state alone: the view sends nothing.
    r.send(G::ToggleAdvancedSettings{});
    EXPECT_FALSE(visible(more->content()));
    // The list is empty only if r.send starts the record afresh, since the click's toggle was in
    // it. A view that answered the state's change with a toggle of its own would be caught here.
    EXPECT_TRUE(r.sent.empty());
}

TEST(GenerationScreenTest, EveryAppearanceAsksForTheCatalogue) {
    Recorded r;
    QStackedWidget panels;  // the application's panels, as the shell switches them
    auto* view = new GenerationView(r.view());
    auto* gallery = new QWidget;
    // The stack takes ownership of both panels. It is declared after the store, so it deletes the
    // view while the store still exists.
    panels.addWidget(view);
    panels.addWidget(gallery);
    EXPECT_EQ(count<G::LoadLoraCatalog>(r.sent), 0u);  // made, not yet shown
    // Showing the stack shows its current page, which is the view because it was added first.
    panels.show();
    EXPECT_EQ(count<G::LoadLoraCatalog>(r.sent), 1u);
    panels.setCurrentWidget(gallery);
    EXPECT_EQ(count<G::LoadLoraCatalog>(r.sent), 1u);  // nothing on leaving
    panels.setCurrentWidget(view);
    EXPECT_EQ(count<G::LoadLoraCatalog>(r.sent), 2u);
    // The catalogue arrives and fills the style menu.
    EXPECT_TRUE(r.queue.runUntil([&] { return !r.state().availableLoras.empty(); }, std::chrono::seconds(5)));
    // The entries and the end of loading have to arrive together: as soon as the list is filled,
    // the loading flag is already down.
    EXPECT_FALSE(r.state().isLoadingCatalog);
}

// Presentations.

TEST(GenerationScreenTest, TheErrorAlertFollowsTheStateAndOkDismisses) {
    Recorded r;
    GenerationView view(r.view());
    view.resize(screenSize);
    view.show();
    ErrorAlert* alert = view.errorAlert();
    EXPECT_FALSE(alert->isVisible());

    // Sends the failed save as its effect would report it. The wording of the message is the
    // reducer's, so the alert is compared with the state and not with a fixed text.
    r.send(G::SaveToGalleryCompleted{kit::Failure::of(std::runtime_error("disk full"))});
    ASSERT_TRUE(r.state().errorMessage);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowTitle(), "Error");
    EXPECT_EQ(alert->text(), QString::fromStdString(*r.state().errorMessage));
    EXPECT_EQ(alert->findChildren<QPushButton*>().size(), 1);
    test::saveScreenshot(*alert, area, "error_alert");

    r.sent.clear();
    alert->okButton()->click();
    // The button only sends the dismissal; the alert goes because the reducer then clears the
    // message.
    EXPECT_EQ(r.sent, (Actions{G::DismissError{}}));
    EXPECT_FALSE(r.state().errorMessage);
    EXPECT_FALSE(alert->isVisible());
}

TEST(ErrorAlertTest, AnErrorHeldWhenAPanelIsMadeOpensCentredOnItsWindow) {
    // The state already holds an error when a panel is made (the gallery after a
    // failed start): the alert waits for the panel to be in its window.
    QWidget window;
    window.setGeometry(100, 100, 1000, 700);
    auto* layout = new QVBoxLayout(&window);
    window.show();
    auto* panel = new QWidget;
    // The panel has no window yet when the alert is told to open, and it enters one only with
    // addWidget below. The callback is empty because nothing is dismissed in this test.
    auto* alert = new ErrorAlert([] {}, panel);
    alert->present("Database connection failed: Database not initialized");
    layout->addWidget(panel);
    // Opening is left to the event loop, so the test waits for it, two seconds at most.
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert->isVisible(); }, 2000));
    // The window's centre is at about (599, 449). The distance is the horizontal and vertical
    // offsets added up: 20 across and 30 down make 50 and pass, 40 and 30 do not.
    EXPECT_LT((alert->geometry().center() - window.geometry().center()).manhattanLength(), 60)
        << alert->geometry().center().x() << "," << alert->geometry().center().y();
}

TEST(GenerationScreenTest, TheAlertClosesOnlyWhenTheStateSays) {
    // No reducer: the error stays until the test clears it.
    State state;
    state.errorMessage = "Generation failed: out of memory";
    test::FakeViewStore<State, Action> store(state);
    GenerationView view(store.view());
    view.show();
    ErrorAlert* alert = view.errorAlert();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert->isVisible(); }, 2000));  // once the view is in its window
    EXPECT_EQ(alert->text(), "Generation failed: out of memory");
    // Drops the catalogue request sent on showing, so the list below holds the three dismissals
    // alone.
    store.sent.clear();

    alert->okButton()->click();
    QTest::keyClick(alert, Qt::Key_Escape);
    alert->close();  // the window's close button
    // OK, Escape and the close button each send one dismissal, and none of them hides the alert by
    // itself. With no reducer the message is still in the state, so the alert has to stay.
    EXPECT_EQ(store.sent, (Actions{G::DismissError{}, G::DismissError{}, G::DismissError{}}));
    EXPECT_TRUE(alert->isVisible());

    // A second error that arrives while the alert is open replaces the text in the same alert.
    store.update([](State& s) { s.errorMessage = "Another failure"; });
    EXPECT_EQ(alert->text(), "Another failure");
    store.update([](State& s) { s.errorMessage.reset(); });
    EXPECT_FALSE(alert->isVisible());
}

TEST(GenerationScreenTest, StyleImportSheetClosedByTheWindowSendsOneDismissal) {
    Recorded r;
    GenerationView view(r.view());
    view.show();
    r.send(G::ShowStyleImportSheet{"/tmp/ink.safetensors", "Ink"});
    StyleImportSheet* sheet = view.styleImportSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->close();
    EXPECT_EQ(r.sent, (Actions{G::StyleImportSheetDismissed{}}));
    // The view gives up the sheet as soon as the state has dismissed it. From here the local
    // pointer must not be used, as the sheet may already be deleted.
    EXPECT_EQ(view.styleImportSheet(), nullptr);
    // A close driven by the state sends nothing.
    r.send(G::ShowStyleImportSheet{"/tmp/ink.safetensors", "Ink"});
    ASSERT_NE(view.styleImportSheet(), nullptr);
    r.send(G::StyleImportSheetDismissed{});
    EXPECT_EQ(view.styleImportSheet(), nullptr);
}

TEST(GenerationScreenTest, TheWizardSheetFollowsThePresentation) {
    Recorded r;
    GenerationView view(r.view());
    view.resize(screenSize);
    view.show();
    QApplication::setActiveWindow(&view);
    r.sent.clear();

    QTest::mouseClick(view.inpaintingSection()->editImageButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ShowInpaintingWizard{}}));
    InpaintingWizardSheet* sheet = view.wizardSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // Its ideal size, within the screen.
    EXPECT_EQ(sheet->size(),
              QSize(900, 700).boundedTo(sheet->screen()->availableGeometry().size()).expandedTo(QSize(800, 600)));
    EXPECT_TRUE(qobject_cast<SourceImageStepView*>(sheet->wizard().page()));  // nothing set up: the first step

    // Escape closes with one dismissal.
    sheet->activateWindow();
    // Activation comes from the window system and takes time. Without the wait, Escape could be
    // sent before the sheet is ready to take it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    r.sent.clear();
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Exactly one action: the closing that follows from the state must not add a second. Only the
    // wrapping type is compared for Escape, while the window's close further down is also held to
    // the presentation's dismissal.
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<G::InpaintingWizard>(r.sent[0]));
    EXPECT_FALSE(r.state().inpaintingWizard);
    EXPECT_EQ(view.wizardSheet(), nullptr);

    // The window's close: the presentation's dismissal, once.
    r.send(G::ShowInpaintingWizard{});
    // A new sheet: the earlier pointer belongs to the one that Escape closed.
    ASSERT_NE(view.wizardSheet(), nullptr);
    view.wizardSheet()->close();
    ASSERT_EQ(r.sent.size(), 1u);
    const auto* closed = std::get_if<G::InpaintingWizard>(&r.sent[0]);
    ASSERT_NE(closed, nullptr);
    EXPECT_TRUE(closed->action.isDismiss());
    EXPECT_EQ(view.wizardSheet(), nullptr);
}

// The walkthrough.

struct Walkthrough : ::testing::Test {
    testing::ScriptedGeneration generation;
    // The mutex and the list are shared with the save closure, which may run on another thread and
    // may end late. Holding its own references, the closure never touches a destroyed fixture.
    std::shared_ptr<std::mutex> savedMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<GeneratedImage>> saved = std::make_shared<std::vector<GeneratedImage>>();
    // Held by pointer because the store can only be made in SetUp, once the stubs are in the
    // feature.
    std::unique_ptr<Recorded> r;
    std::unique_ptr<GenerationView> view;

    void SetUp() override {
        GenerationFeature feature;
        feature.dependencies.zImageService.generate = generation.client();
        // The captures copy the two shared pointers and leave out the fixture itself, so a save
        // that is still running does not depend on it.
        feature.dependencies.databaseService.saveImage = [mutex = savedMutex,
                                                          saved = saved](const GeneratedImage& image) {
            std::lock_guard lock(*mutex);
            saved->push_back(image);
        };
        // Both stubs must be set before this line, since the store is given the feature here. The
        // view comes next because it is built from the store.
        r = std::make_unique<Recorded>(State{}, feature);
        view = std::make_unique<GenerationView>(r->view());
        view->resize(screenSize);
        view->show();
        QApplication::setActiveWindow(view.get());
        // Typing and Escape need an active window, so a test that could not get one stops here and
        // not at a puzzling later check.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    // The view goes first because it works on the store. The condition is never true, so the queue
    // then runs for the full 50 milliseconds and delivers late results while the store still
    // exists.
    void TearDown() override {
        view.reset();
        r->queue.runUntil([] { return false; }, std::chrono::milliseconds(50));
    }

    // Returns false after five seconds. Callers wrap it in ASSERT_TRUE so they do not go on to
    // read results that never came.
    bool runUntil(const std::function<bool()>& done) { return r->queue.runUntil(done, std::chrono::seconds(5)); }
};

TEST_F(Walkthrough, PromptGenerateStagesImageAndSave) {
    // The call has to be announced before Generate is clicked. The handle scripts the run here and
    // gives back the parameters it received later.
    auto run = generation.expectCall();
    run->reports = {{.stage = "Loading transformer"}, testing::denoisingReport(3, 9)};
    // Holds the run after its reports, so the progress line can be checked and pictured at
    // leisure. Without the gate the image could arrive first and the progress would already be
    // gone.
    run->waitsAtGate = true;
    const QImage picture = test::landscape({1152, 640});
    // The picture is captured by value because the run does not end within this statement. Copying
    // the prompt from the parameters makes the result depend on what was really sent.
    run->outcome = [picture](const GenerationParameters& parameters) {
        GeneratedImage image;
        image.id = "00000000-0000-0000-0000-0000000000B1";
        image.prompt = parameters.prompt;
        image.imageData = test::pngBytes(picture);
        image.width = 1152;
        image.height = 640;
        return image;
    };

    QPlainTextEdit* editor = view->promptSection()->editor()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("a lighthouse"));
    EXPECT_EQ(r->state().prompt, "a lighthouse");
    QTest::mouseClick(view->generateButton()->generateButton(), Qt::LeftButton);
    EXPECT_TRUE(r->state().isGenerating);

    // The scripted stages appear as they are reported.
    ASSERT_TRUE(runUntil([&] { return r->state().generationStage == "Denoising"; }));
    EXPECT_TRUE(visible(view->generateButton()->cancelButton()));
    EXPECT_TRUE(showsLabel(*view->generateButton(), QString::fromStdString(GenerateButton::progressText(r->state()))));
    // The last report was step 3 of 9, a third, so the bar stands at a third of its maximum: 300
    // if the maximum were 900.
    EXPECT_EQ(view->generateButton()->progressBar()->value(), view->generateButton()->progressBar()->maximum() / 3);
    test::saveScreenshot(*view, area, "walkthrough_generating");

    // Only now can the run deliver its image, so everything above was checked in the middle of a
    // generation.
    run->gate.open();
    ASSERT_TRUE(runUntil([&] { return r->state().currentImage.has_value(); }));
    EXPECT_FALSE(r->state().isGenerating);
    EXPECT_TRUE(view->previewSection()->isShowingImage());
    EXPECT_EQ(run->parameters->prompt, "a lighthouse");

    // Found by its label, which the preview shows at this window width. In a narrow window the
    // button may carry a symbol only and the lookup would give null.
    QTest::mouseClick(button(*view->previewSection(), QStringLiteral("Save to Gallery")), Qt::LeftButton);
    // Waits for the completion action and not for the list to fill: the state is settled only once
    // that action has been handled.
    ASSERT_TRUE(runUntil([&] { return count<G::SaveToGalleryCompleted>(r->sent) == 1; }));
    // The list was written by the save closure, possibly on another thread, so reading it takes
    // the same lock.
    std::lock_guard lock(*savedMutex);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().id, "00000000-0000-0000-0000-0000000000B1");
    EXPECT_FALSE(r->state().errorMessage);
    EXPECT_FALSE(view->errorAlert()->isVisible());
}

TEST_F(Walkthrough, AFailingGenerationShowsTheServicesTextUntilOk) {
    auto run = generation.expectCall();
    // The return type is written out because the body only throws; without it the lambda would be
    // taken to return nothing and would not fit the script.
    run->outcome = [](const GenerationParameters&) -> GeneratedImage {
        throw ZImageServiceError::generationFailed("out of memory");
    };
    r->send(G::PromptChanged{"a fox"});
    QTest::mouseClick(view->generateButton()->generateButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return r->state().errorMessage.has_value(); }));
    ErrorAlert* alert = view->errorAlert();
    ASSERT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text().toStdString(), *r->state().errorMessage);
    // Together with the comparison above this shows that the service's own words survive into the
    // message, whatever the reducer puts around them.
    EXPECT_NE(alert->text().indexOf(QStringLiteral("out of memory")), -1);
    r->sent.clear();
    alert->okButton()->click();
    EXPECT_EQ(r->sent, (Actions{G::DismissError{}}));
    EXPECT_FALSE(alert->isVisible());
}

TEST_F(Walkthrough, EditAnImageOpensTheWizardAndEscapeClosesIt) {
    r->sent.clear();
    QTest::mouseClick(view->inpaintingSection()->editImageButton(), Qt::LeftButton);
    ASSERT_NE(view->wizardSheet(), nullptr);
    InpaintingWizardSheet* sheet = view->wizardSheet();
    sheet->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Counts one type and does not compare the whole list, since opening the wizard by the button
    // is also in the record.
    EXPECT_EQ(count<G::InpaintingWizard>(r->sent), 1u);
    EXPECT_FALSE(r->state().inpaintingWizard);
    EXPECT_EQ(view->wizardSheet(), nullptr);
}

// Screenshots.

/// The screen as a user sees it after a generation, with "More options" open.
State screenState(ModelVariant model) {
    State state;
    state.prompt = "A lighthouse on a cliff at dawn, soft mist rolling over the sea";
    state.promptEnhancementEnabled = true;
    state.selectedModel = model;
    state.showAdvancedSettings = true;
    // The state is written directly and no reducer derives anything, so the preset and the width
    // and height below must be kept in agreement by hand. The same holds for the steps and the
    // guidance of the base models.
    state.selectedPreset = DimensionPreset::landscape16x9;
    state.width = 1152;
    state.height = 640;
    if (model.isBase()) {
        state.steps = 50;
        state.guidanceScale = 4.0f;
    }
    const QImage picture = test::landscape({1152, 640});
    GeneratedImage image;
    image.imageData = test::pngBytes(picture);
    image.width = 1152;
    image.height = 640;
    state.currentImage = image;
    return state;
}

TEST(GenerationScreenScreenshots, TurboAndBase) {
    for (ModelVariant model : {ModelVariant::quantized8bit, ModelVariant::baseQuantized8bit}) {
        SCOPED_TRACE(model.rawValue());
        Recorded r(screenState(model));
        GenerationView view(r.view());
        view.resize(screenSize);
        const QString path = test::saveScreenshot(
            view, area, model.isBase() ? QStringLiteral("screen_base") : QStringLiteral("screen_turbo"));
        // Reads the file back: a screenshot that was never written gives a null image of size 0 by
        // 0 and fails here.
        EXPECT_EQ(QImage(path).size(), screenSize);
        // The form pane has this width for both model families, although the turbo form holds
        // more.
        EXPECT_EQ(view.formPane()->width(), 400);
        if (!model.isBase()) {
            // The rest of the form, scrolled to its end.
            view.formPane()->verticalScrollBar()->setValue(view.formPane()->verticalScrollBar()->maximum());
            test::saveScreenshot(view, area, QStringLiteral("screen_turbo_scrolled"));
        }
    }
}

/// The Turbo screen with inpainting set up and a processed guide image.
State configuredState() {
    State state = screenState(ModelVariant::quantized8bit);
    state.showAdvancedSettings = false;
    const QImage source = test::landscape({1152, 640});
    QImage mask(1152, 640, QImage::Format_Grayscale8);
    // A new QImage holds undefined pixels, so the mask is blackened before anything is painted on
    // it.
    mask.fill(0);
    {
        // The block ends the painter before the mask is used. An image should not be copied or
        // shared while a painter is still active on it.
        QPainter painter(&mask);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        // The circle reaches from 660 to 980 across and from 220 to 540 down, well inside the 1152
        // by 640 picture.
        painter.drawEllipse(QPointF(820, 380), 160, 160);
    }
    state.isInpaintingEnabled = true;
    state.inpaintSourceImage = SendableNSImage(source);
    state.inpaintSourceImageCG = SendableCGImage(source);
    state.maskImage = SendableNSImage(mask);
    state.maskImageCG = SendableCGImage(mask);
    state.inpaintSourceProcessedSize = QSizeF(1152, 640);
    state.guideImage = SendableNSImage(test::landscape({800, 600}));
    state.guideImageURL = "/home/me/Pictures/harbour_at_dusk.jpg";
    // The sizes are told to the screen and not measured: the picture itself is 800 by 600. All
    // three are 4:3, and 4032 by 3024 divided by 3.9375 gives the 1024 by 768 below, so the resize
    // shown is a plausible one.
    state.guideImageOriginalSize = QSizeF(4032, 3024);
    state.guideImageProcessedSize = QSizeF(1024, 768);
    state.guideImageWasResized = true;
    for (GuideImageMode mode : {GuideImageMode::original, GuideImageMode::depth, GuideImageMode::canny}) {
        QImage preview = test::landscape({256, 192});
        // Depth and canny are both grey, and canny is inverted as well, so the three previews can
        // be told apart in the screenshot.
        if (mode != GuideImageMode::original) preview = preview.convertToFormat(QImage::Format_Grayscale8);
        if (mode == GuideImageMode::canny) preview.invertPixels();
        state.processedGuideImages.emplace(mode, SendableNSImage(preview));
    }
    state.selectedGuideMode = GuideImageMode::depth;
    // Set by hand like the rest: with no action sent, nothing works the mode out from the images
    // above.
    state.inpaintingMode = G::InpaintingMode::controlGuidedInpainting;
    return state;
}

TEST(GenerationScreenScreenshots, ConfiguredInpaintingAndGuideImage) {
    Recorded r(configuredState());
    GenerationView view(r.view());
    view.resize(screenSize);
    // Shown before scrolling, because the scroll area needs laid-out positions to find the guide
    // section.
    view.show();
    // Scrolled so that the inpainting summary and the guide image are in view.
    view.formPane()->ensureWidgetVisible(view.guideImageSection(), 0, 0);
    test::saveScreenshot(view, area, QStringLiteral("screen_inpainting_summary"));
    // Once inpainting is set up, the summary takes the place of the invitation; the two are not
    // shown together.
    EXPECT_TRUE(visible(view.inpaintingSection()->summary()));
    EXPECT_FALSE(visible(view.inpaintingSection()->invitation()));
}

TEST(GenerationScreenScreenshots, DarkConfiguredScreen) {
    // Made before the view and kept to the end of the test, so the view is both built and pictured
    // in the dark look.
    test::DarkLook dark;
    State state = configuredState();
    state.guideImage.reset();  // the drop zone, in the dark
    Recorded r(state);
    GenerationView view(r.view());
    view.resize(screenSize);
    view.show();
    view.formPane()->ensureWidgetVisible(view.guideImageSection(), 0, 0);
    const QImage image(test::saveScreenshot(view, area, QStringLiteral("screen_dark")));
    // Samples the background near the bottom left corner, at (5, 795) for an 800 pixel high
    // picture. Lightness runs from 0 to 255, so less than 64 means the darkest quarter.
    EXPECT_LT(image.pixelColor(5, image.height() - 5).lightness(), 64);
}

// Every size of the panel.

/// Whether all of `widget` is on screen: shown, and not cut by a scrolling pane
/// or the edge of the view.
bool wholeInView(const QWidget* widget) {
    // The visible region leaves out what parents clip away. If a scrolling pane hides even one row
    // at the widget's edge, the bounding rectangle is smaller than the widget and the answer is
    // false.
    return visible(widget) && widget->visibleRegion().boundingRect() == widget->rect();
}

/// The screen in the states that make the form widest or tallest.
std::vector<std::pair<std::string, State>> sizingStates() {
    // The names go into the screenshot file names and the failure trace, so they must differ from
    // each other.
    std::vector<std::pair<std::string, State>> states;
    states.emplace_back("turbo", screenState(ModelVariant::quantized8bit));
    states.emplace_back("base", screenState(ModelVariant::baseQuantized8bit));
    states.emplace_back("configured", configuredState());
    // The custom preset is what brings the width and height fields into the form; the enhanced
    // prompt is combined with it in the same state.
    State custom = screenState(ModelVariant::quantized8bit);
    custom.selectedPreset = DimensionPreset::custom;
    custom.enhancePrompt = true;
    states.emplace_back("custom_size_enhanced", custom);
    State downloading = screenState(ModelVariant::quantized8bit);
    // This flag also steers the sizing test: it makes the test look for the progress bar and
    // Cancel where the other states have the Generate button. The 3 of 12 bytes stand for a
    // quarter of the download.
    downloading.isGenerating = true;
    downloading.generationStage = "Downloading";
    downloading.downloadedBytes = 3;
    downloading.totalDownloadBytes = 12;
    states.emplace_back("downloading", downloading);
    return states;
}

TEST(GenerationScreenSizes, ASavedImageShowsSavedAndCannotBeSavedAgain) {
    for (const QSize size : {QSize(GenerationView::minimumWidth, AppView::detailMinimumHeight), screenSize}) {
        const QString shot = QStringLiteral("size_%1x%2_saved").arg(size.width()).arg(size.height());
        SCOPED_TRACE(shot.toStdString());
        State state = screenState(ModelVariant::quantized8bit);
        // The button compares ids: "Saved" is shown because the current image's id equals the
        // saved one. The sample image has no id set, so it is given one here.
        state.currentImage->id = "SAVED-IMAGE";
        state.savedImageId = "SAVED-IMAGE";
        state.selectedPreset = DimensionPreset::custom;
        Recorded r(state);
        GenerationView view(r.view());
        view.resize(size);
        test::saveScreenshot(view, area, shot);
        // The reference is used again after the new image arrives, so the view has to update this
        // button and not replace it.
        QPushButton& save = view.previewSection()->saveButton();
        EXPECT_FALSE(save.isEnabled());
        // In a narrow window the button may show a symbol with the label as its tooltip, so the
        // check takes whichever carries the words.
        EXPECT_EQ(save.text().isEmpty() ? save.toolTip() : save.text(), QStringLiteral("Saved"));
        EXPECT_TRUE(wholeInView(&save));
        // A new image (another id) may be saved.
        r.send(G::GenerationCompleted{[] {
            // The same picture under another id is enough to allow saving again, since only the
            // ids are compared.
            GeneratedImage next = *screenState(ModelVariant::quantized8bit).currentImage;
            next.id = "NEXT-IMAGE";
            return next;
        }()});
        EXPECT_TRUE(save.isEnabled());
        EXPECT_EQ(save.text().isEmpty() ? save.toolTip() : save.text(), QStringLiteral("Save to Gallery"));
    }
}

TEST(GenerationScreenSizes, ASizeOutsideTheRangeIsKeptAndSaidSoWithTheFieldsWhole) {
    for (const QSize size : {QSize(GenerationView::minimumWidth, AppView::detailMinimumHeight), screenSize}) {
        const QString shot = QStringLiteral("size_%1x%2_custom_size_adjusted").arg(size.width()).arg(size.height());
        SCOPED_TRACE(shot.toStdString());
        State state = screenState(ModelVariant::quantized8bit);
        state.selectedPreset = DimensionPreset::custom;
        Recorded r(state);
        GenerationView view(r.view());
        view.resize(size);
        view.show();
        DimensionsSection& dimensions = *view.dimensionsSection();
        // One value above the range and one below it. The text is selected first so that typing
        // replaces the old number, and Return commits the field.
        for (auto [field, typed] :
             {std::pair{dimensions.widthField(), "5000"}, std::pair{dimensions.heightField(), "10"}}) {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, QString::fromUtf8(typed));
            QTest::keyClick(field, Qt::Key_Return);
        }
        // 5000 is brought down to the upper limit and 10 up to the lower one, each field on its
        // own.
        EXPECT_EQ(r.state().width, 2048);
        EXPECT_EQ(r.state().height, 64);
        // Correcting the height must not wipe out the remark about the width: both sentences stay,
        // width first.
        EXPECT_EQ(dimensions.sizeNote()->text(),
                  QStringLiteral("5000 is outside 64 to 2048 pixels, so 2048 is used. "
                                 "10 is outside 64 to 2048 pixels, so 64 is used."));
        view.formPane()->ensureWidgetVisible(dimensions.sizeNote());
        // The scrolling and the taller note have to be laid out before heights and visible regions
        // are measured.
        QCoreApplication::processEvents();
        test::saveScreenshot(view, area, shot);
        // The note wraps under the fields and takes no height from them.
        EXPECT_GE(dimensions.widthField()->height(), dimensions.widthField()->sizeHint().height());
        const QLabel& note = *dimensions.sizeNote();
        // Asks the label how tall its wrapped text is at its present width. A smaller height would
        // cut off the last line.
        EXPECT_GE(note.height(), note.heightForWidth(note.width()));
        EXPECT_TRUE(wholeInView(dimensions.sizeNote()));
    }
}

TEST(GenerationScreenSizes, AtTheNarrowestEverythingFitsAndGenerateStaysInView) {
    // Two sizes with five states each give ten layouts, and each gets its own screenshot.
    for (const QSize size : {QSize(GenerationView::minimumWidth, AppView::detailMinimumHeight), screenSize}) {
        for (const auto& [name, state] : sizingStates()) {
            const QString shot =
                QStringLiteral("%1x%2_%3").arg(size.width()).arg(size.height()).arg(QString::fromStdString(name));
            SCOPED_TRACE(shot.toStdString());
            Recorded r(state);
            GenerationView view(r.view());
            view.resize(size);
            test::saveScreenshot(view, area, QStringLiteral("size_") + shot);
            // Qt enlarges a window that is made smaller than its content's minimum, so an
            // unchanged size shows that the content fits.
            EXPECT_EQ(view.size(), size);
            // The form is never cut at its side: the pane is as wide as its content.
            QWidget* form = view.formPane()->widget();
            // The first check says that the content could be as narrow as the viewport, the second
            // that it really has that width, with nothing to scroll sideways.
            EXPECT_LE(form->minimumSizeHint().width(), view.formPane()->viewport()->width());
            EXPECT_EQ(form->width(), view.formPane()->viewport()->width());
            // Generate, or the progress line with Cancel, whole at the bottom however long the form.
            if (state.isGenerating) {
                EXPECT_TRUE(wholeInView(view.generateButton()->progressBar()));
                EXPECT_TRUE(wholeInView(view.generateButton()->cancelButton()));
            } else {
                EXPECT_TRUE(wholeInView(view.generateButton()->generateButton()));
            }
            // Each preview button shows its whole label, or its symbol with the label as its tooltip.
            const std::vector<QString> labels = {"Save to Gallery", "Copy", "Export", "Clear"};
            const auto& buttons = view.previewSection()->actionButtons();
            // Stops the test if the counts differ, because the loop uses one index for both lists.
            ASSERT_EQ(buttons.size(), labels.size());
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                EXPECT_TRUE(wholeInView(buttons[i])) << labels[i].toStdString();
                // A button squeezed below its preferred width would be wholly in view and still
                // cut its own label, so the width is checked separately.
                EXPECT_GE(buttons[i]->width(), buttons[i]->sizeHint().width()) << labels[i].toStdString();
                if (buttons[i]->text().isEmpty()) {
                    EXPECT_EQ(buttons[i]->toolTip(), labels[i]);
                } else {
                    EXPECT_EQ(buttons[i]->text(), labels[i]);
                }
            }
            // A generous window shows the labels.
            if (size == screenSize) {
                // The loop accepts a symbol in place of a label at any size. This check makes sure
                // that at 1200 by 800 the words are really used.
                EXPECT_EQ(buttons.front()->text(), labels.front());
            }
        }
    }
}

}  // namespace
}  // namespace quorvane
