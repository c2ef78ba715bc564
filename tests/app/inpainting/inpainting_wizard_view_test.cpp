// The inpainting wizard's sheet, its source and review pages and its footer,
// driven offscreen through a fake store; screenshots under <build>/screenshots/inpainting_wizard.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScreen>
#include <QDialog>
#include <QDragEnterEvent>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include "app/features/generation/generation_feature.h"
#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/components/inpainting_wizard_view/generate_step_view.h"
#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"
#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"
#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"
#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"
#include "app/ui/components/inpainting_wizard_view/source_drop_zone.h"
#include "app/ui/components/inpainting_wizard_view/source_image_step_view.h"
#include "app/ui/components/inpainting_wizard_view/step_indicator_item.h"
#include "app/ui/components/inpainting_wizard_view/wizard_header.h"
#include "app/ui/components/inpainting_wizard_view/wizard_navigation_footer.h"
#include "app/ui/look/semantic_color.h"
#include "kit/store/main_queue.h"
#include "kit/store/store.h"
#include "tests/app/support/fake_view_store.h"
#include "tests/app/support/image_drops.h"
#include "tests/app/support/sample_picture.h"
#include "tests/app/support/screenshot.h"

namespace quorvane {
namespace {

using Wizard = InpaintingWizardFeature;
using State = Wizard::State;
using Action = Wizard::Action;
using Step = Wizard::WizardStep;
using Store = test::FakeViewStore<State, Action>;
using Phase = StepIndicatorItem::Phase;
using test::landscape;

const QString area = QStringLiteral("inpainting_wizard");

/// A mask marking a circle (the sun's place) for regeneration.
QImage circleMask(QSize size = {600, 400}) {
    // A new QImage of a given size and format holds uninitialised memory, so it has to be cleared
    // before painting; 0 leaves everything outside the circle unmarked.
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(0);
    QPainter painter(&mask);
    // The painter's default pen is black and would eat a thin outline out of the white circle's
    // edge.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Both radii come from the height, so the shape stays a circle whatever the proportions. At
    // 600 x 400 the centre is (420, 120) and the radius 80.
    painter.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.height() * 0.2, size.height() * 0.2);
    return mask;
}

/// A picture chosen and prepared (3000 x 2000 scaled to 2048 x 1365), with a blank mask.
State preparedState(Step step) {
    // The sizes below are set by hand and not measured from the picture; they are what the size
    // labels are expected to show. 2048 / 3000 is about 0.683, and 2000 times that is 1365.3,
    // hence 1365.
    State state;
    state.currentStep = step;
    state.sourceImage = SendableNSImage(landscape());
    state.sourceImageCG = SendableCGImage(landscape());
    state.sourceOriginalSize = QSizeF(3000, 2000);
    state.sourceProcessedSize = QSizeF(2048, 1365);
    state.sourceWasResized = true;
    // Even a blank mask counts as a mask: with it Next is enabled on the mask page, and the "no
    // mask" footer case has to reset this field to see Next disabled.
    state.maskImageCG = Wizard::blankMask(QSizeF(600, 400));
    return state;
}

/// A generation state holding a prepared 600 x 400 source and `mask`: the wizard opens pre-filled.
GenerationFeature::State withInpaintingSource(std::optional<SendableCGImage> mask) {
    GenerationFeature::State state;
    state.inpaintSourceImage = SendableNSImage(landscape());
    state.inpaintSourceImageCG = SendableCGImage(landscape());
    state.inpaintSourceProcessedSize = QSizeF(600, 400);
    // With no mask given the field stays empty and only the source is filled in.
    state.maskImageCG = std::move(mask);
    return state;
}

/// The real reducer behind the fake store (its effects are dropped).
Store::Reducer wizardReducer() {
    // A new feature object is made for each action, so nothing carries over from one action to the
    // next except what is in the state.
    return [](State& state, const Action& action) { Wizard{}.reduce(state, action); };
}

// Gives the window the activation that key presses, shortcuts and focus checks depend on. A failed
// ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
void showActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// The frame.

TEST(InpaintingWizardViewTest, CloseButtonAndEscapeEachSendOneDismiss) {
    // Declared before the sheet, so it is destroyed after the sheet and the view inside it.
    Store store;
    QDialog sheet;  // as the generation screen presents it
    auto* view = new InpaintingWizardView(store.view());
    auto* layout = new QVBoxLayout(&sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout hands the view to the sheet as its parent, and the sheet deletes it; the raw
    // pointer must not be deleted here.
    layout->addWidget(view);
    showActive(sheet);
    // QDialog by itself turns Escape into reject(). Nothing here reacts to Dismiss, so a rejected
    // signal could only come from that built-in handling.
    QSignalSpy rejected(&sheet, &QDialog::rejected);

    // The key goes to the dialog and not to the view, so the view has to catch it from the window
    // around it. Comparing the whole list also rules out a second Dismiss.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(store.sent, std::vector<Action>{Wizard::Dismiss{}});
    // The dialog did not take Escape too: the presenter closes it once the state is gone.
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(rejected.count(), 0);

    // Emptied so that the next comparison counts the click alone.
    store.sent.clear();
    EXPECT_EQ(view->header().closeButton().toolTip(), "Close wizard");
    QTest::mouseClick(&view->header().closeButton(), Qt::LeftButton);
    EXPECT_EQ(store.sent, std::vector<Action>{Wizard::Dismiss{}});
}

TEST(InpaintingWizardViewTest, IndicatorAndPageFollowTheStep) {
    // What the header should show at one step. Connector i joins items i and i + 1 and is green
    // exactly when item i is done: at paintMask item 0 is done and item 1 is not, which gives
    // {true, false}.
    struct Case {
        Step step;
        std::array<Phase, 3> phases;
        std::array<bool, 2> greenConnectors;
    };
    const Case cases[] = {
        {Step::sourceImage, {Phase::current, Phase::upcoming, Phase::upcoming}, {false, false}},
        {Step::paintMask, {Phase::done, Phase::current, Phase::upcoming}, {true, false}},
        {Step::generate, {Phase::done, Phase::done, Phase::current}, {true, true}},
    };
    const QColor green = look::color(look::SemanticColor::green);
    const QColor faint = look::color(look::SemanticColor::secondary, 0.3);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.step);
        // Each case gets its own store and view, so this checks how the wizard opens at a step;
        // moving between steps is covered by NextAndBackWalkThroughThePages.
        Store store(preparedState(c.step));  // opened pre-filled at this step
        InpaintingWizardView view(store.view());
        for (int i = 0; i < 3; ++i) {
            const StepIndicatorItem& item = view.header().item(i);
            EXPECT_EQ(item.phase(), c.phases[i]) << "step " << i;
            const QColor title = item.titleLabel().palette().color(QPalette::WindowText);
            // Only the current step's title is in the primary colour; done and upcoming titles are
            // both secondary and differ by their circles.
            EXPECT_EQ(title, look::color(c.phases[i] == Phase::current ? look::SemanticColor::primary
                                                                       : look::SemanticColor::secondary));
        }
        // The first item can be current or done but never upcoming, so two colours cover it.
        EXPECT_EQ(view.header().item(0).circleColor(),
                  look::color(c.step == Step::sourceImage ? look::SemanticColor::accent : look::SemanticColor::green));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(view.header().connectorColor(i), c.greenConnectors[i] ? green : faint);
        EXPECT_EQ(view.header().item(0).titleLabel().text(), "Choose Image");
        EXPECT_EQ(view.header().item(2).titleLabel().text(), "Review & Apply");
        // qobject_cast gives null for a page of another class, so just the pair of the current
        // step and its own page class makes this true.
        const bool rightPage = (c.step == Step::sourceImage && qobject_cast<SourceImageStepView*>(view.page())) ||
                               (c.step == Step::paintMask && qobject_cast<MaskPaintingStepView*>(view.page())) ||
                               (c.step == Step::generate && qobject_cast<GenerateStepView*>(view.page()));
        EXPECT_TRUE(rightPage);
    }
}

TEST(InpaintingWizardViewTest, FooterButtonsFollowTheStep) {
    // One state and the footer it should give. nextEnabled is compared only when nextShown is
    // true, so its value in the review row has no effect.
    struct Case {
        const char* name;
        State state;
        bool backEnabled;
        bool nextShown;
        bool nextEnabled;
        const char* caption;
    };
    // The earlier picture is still in the state while another file is being prepared; Next must be
    // off all the same, because a usable picture alone is not enough.
    State preparing = preparedState(Step::sourceImage);
    preparing.isProcessingSource = true;
    State noMask = preparedState(Step::paintMask);
    noMask.maskImageCG.reset();
    const std::vector<Case> cases = {
        {"nothing chosen", State{}, false, true, false, "Select the image you want to edit"},
        {"prepared", preparedState(Step::sourceImage), false, true, true, "Select the image you want to edit"},
        {"another file preparing", preparing, false, true, false, "Select the image you want to edit"},
        {"blank mask", preparedState(Step::paintMask), true, true, true, "Paint over areas to regenerate"},
        {"no mask", noMask, true, true, false, "Paint over areas to regenerate"},
        {"review", preparedState(Step::generate), true, false, false,
         "Confirm your selection, then enter prompt in main view"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store(c.state);
        WizardNavigationFooter footer(store.view());
        // isVisible() stays false for a widget until it and its parents are shown, so without this
        // the visibility checks would fail. The footer is tested alone, as its own window.
        footer.show();
        EXPECT_TRUE(footer.backButton().isVisible());
        EXPECT_EQ(footer.backButton().isEnabled(), c.backEnabled);
        EXPECT_EQ(footer.nextButton().isVisible(), c.nextShown);
        if (c.nextShown) {
            EXPECT_EQ(footer.nextButton().isEnabled(), c.nextEnabled);
        }
        EXPECT_EQ(footer.captionLabel().text(), c.caption);
    }
}

TEST(InpaintingWizardViewTest, NextAndBackWalkThroughThePages) {
    // With the real reducer a click changes the state, so the pages can be walked through; a plain
    // recording store would stay on the first page.
    Store store(State{}, wizardReducer());
    InpaintingWizardView view(store.view());
    view.show();
    WizardNavigationFooter& footer = view.footer();
    EXPECT_FALSE(footer.nextButton().isEnabled());
    // The picture is prepared: Next opens up and leads to the mask page.
    store.update([](State& s) { s = preparedState(Step::sourceImage); });
    // The update above stands in for the finished preparation. It goes around the actions, so it
    // does not appear in the list compared at the end.
    ASSERT_TRUE(footer.nextButton().isEnabled());
    QTest::mouseClick(&footer.nextButton(), Qt::LeftButton);
    // Nothing runs the event loop between the click and this check, so the page has to be
    // exchanged within the click itself.
    EXPECT_TRUE(qobject_cast<MaskPaintingStepView*>(view.page()));
    EXPECT_EQ(view.header().item(0).phase(), Phase::done);
    QTest::mouseClick(&footer.nextButton(), Qt::LeftButton);
    EXPECT_TRUE(qobject_cast<GenerateStepView*>(view.page()));
    EXPECT_FALSE(footer.nextButton().isVisible());
    QTest::mouseClick(&footer.backButton(), Qt::LeftButton);
    EXPECT_TRUE(qobject_cast<MaskPaintingStepView*>(view.page()));
    // Just the three clicks: the wizard sends nothing of its own when a page opens or the state is
    // replaced.
    const std::vector<Action> expected = {Wizard::NextStepTapped{}, Wizard::NextStepTapped{},
                                          Wizard::PreviousStepTapped{}};
    EXPECT_EQ(store.sent, expected);
}

TEST(InpaintingWizardViewTest, PresentedByTheGenerationFeatureItClosesAndHandsOver) {
    // The real generation store, the sheet on its scoped wizard store.
    kit::store::MainQueue queue;
    QImage soft = circleMask();
    // The fill covers the circle as well, so only the size and format of circleMask() are used and
    // each pixel is 127.
    soft.fill(127);  // a gray that the hand-over turns black
    // Kept apart from the store so that the source can be compared with it after the hand-over.
    const GenerationFeature::State initial = withInpaintingSource(SendableCGImage(soft));
    kit::store::Store<GenerationFeature::State, GenerationFeature::Action> store(
        initial, kit::store::reducerOf(GenerationFeature{}), queue.executor());
    // Narrows the generation store to the wizard, much as a presenter would. The state function
    // gives a null pointer once the wizard is closed, and each wizard action is wrapped as a
    // presented one on its way to the parent.
    auto wizardStore = [&] {
        return store.view().scope<State, Action>(
            [](const GenerationFeature::State& s) { return s.inpaintingWizard.get(); },
            [](Action action) {
                return GenerationFeature::Action(GenerationFeature::InpaintingWizard{
                    kit::store::PresentationAction<Action>::presented(std::move(action))});
            });
    };

    store.send(GenerationFeature::ShowInpaintingWizard{});
    {
        // The block destroys this first view before the wizard is opened again, so that two views
        // never follow the same wizard state.
        InpaintingWizardView view(wizardStore());
        showActive(view);
        EXPECT_TRUE(qobject_cast<MaskPaintingStepView*>(view.page()));  // opened pre-filled
        // Escape sends Dismiss through the scoped store, and the parent feature answers by
        // clearing its wizard state.
        QTest::keyClick(&view, Qt::Key_Escape);
        EXPECT_FALSE(store.state().inpaintingWizard);
    }

    store.send(GenerationFeature::ShowInpaintingWizard{});
    InpaintingWizardView view(wizardStore());
    showActive(view);
    // The wizard opened on the mask page, so one press of Next reaches the review page.
    QTest::mouseClick(&view.footer().nextButton(), Qt::LeftButton);
    auto* review = qobject_cast<GenerateStepView*>(view.page());
    ASSERT_TRUE(review);
    // Done leads through the wizard's action to the parent feature, which takes over the mask and
    // clears the wizard state; the checks below look at the parent only.
    QTest::mouseClick(&review->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(store.state().inpaintingWizard);
    ASSERT_TRUE(store.state().maskImageCG);
    // The mask that went in was 127 here, so black proves that the stored mask came back through
    // the hand-over and is not the initial one left untouched.
    EXPECT_EQ(store.state().maskImageCG->image().pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(store.state().inpaintSourceImageCG, initial.inpaintSourceImageCG);
}

/// The generation store with a picture set up for inpainting, and the wizard's sheet open on it.
struct OpenWizard {
    // The member order matters: the store takes its executor from the queue, and the sheet looks
    // at the store. They are built in this order and destroyed in reverse.
    kit::store::MainQueue queue;
    kit::store::Store<GenerationFeature::State, GenerationFeature::Action> store{
        withInpaintingSource(Wizard::blankMask(QSizeF(600, 400))), kit::store::reducerOf(GenerationFeature{}),
        queue.executor()};
    std::unique_ptr<InpaintingWizardSheet> sheet;

    OpenWizard() {
        // The wizard state must exist before the sheet is made, because the sheet shows that
        // state.
        store.send(GenerationFeature::ShowInpaintingWizard{});
        sheet = std::make_unique<InpaintingWizardSheet>(store.view());
        // gtest's fatal assertions cannot stand in a constructor, so the wait is checked inside
        // showActive; if it fails the constructor still runs to its end.
        showActive(*sheet);
    }
};

TEST(InpaintingWizardViewTest, TheSheetKeepsTheWizardsBoundsAndOpensWithinTheScreen) {
    OpenWizard open;
    InpaintingWizardSheet& sheet = *open.sheet;
    auto& store = open.store;
    // The sheet has to carry the same bounds as the wizard inside it. With a looser maximum it
    // could grow past the wizard and leave an empty margin around it.
    EXPECT_EQ(sheet.maximumSize(), sheet.wizard().maximumSize());
    EXPECT_EQ(sheet.minimumSize(), sheet.wizard().minimumSize());
    sheet.resize(3000, 2000);  // as large as a maximized window on a big screen
    // Lets the layout take up the new size. Qt cuts the requested 3000 x 2000 down to the sheet's
    // maximum, and the wizard must fill exactly what is left.
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.wizard().geometry(), sheet.rect());
    const QSize available = sheet.screen()->availableGeometry().size();
    // These sheets are never shown, so their sizes are the ones the constructor chose. The minimum
    // wins over a small screen: with 800 available and a minimum of 900, a width of 900 would
    // still pass.
    EXPECT_LE(InpaintingWizardSheet(store.view()).width(), std::max(available.width(), sheet.minimumWidth()));
    EXPECT_LE(InpaintingWizardSheet(store.view()).height(), std::max(available.height(), sheet.minimumHeight()));
}

TEST(InpaintingWizardViewTest, ReturnNeverClosesTheSheetAndTheFocusGoesOnWithTheSteps) {
    OpenWizard open;
    auto& store = open.store;
    InpaintingWizardView& view = open.sheet->wizard();
    QPushButton& close = view.findChild<WizardHeader*>()->closeButton();

    // The focus left on the close button: Return does not close the sheet.
    close.setFocus(Qt::TabFocusReason);
    // In a QDialog push buttons are auto-default, so Return would normally click the one that has
    // the focus.
    QTest::keyClick(&close, Qt::Key_Return);
    // Gives anything queued by the key a chance to run; otherwise a late close would go unnoticed.
    QTest::qWait(10);
    EXPECT_TRUE(store.state().inpaintingWizard);

    // Next, pressed by keyboard, goes away on the last step: the focus goes to Done,
    // not to the close button, and on the way it lands on Next.
    QPushButton& next = view.footer().nextButton();
    next.setFocus(Qt::TabFocusReason);
    // Space is the key that clicks a focused push button. Two presses are needed: the first must
    // arrive at the mask page, the second at the review page.
    QTest::keyClick(&next, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<MaskPaintingStepView*>(view.page()) != nullptr; }, 1000));
    // The page is in place, but the focus may be handed on a little later, so events run once more
    // before it is checked.
    QTest::qWait(10);
    EXPECT_TRUE(next.hasFocus());
    QTest::keyClick(&next, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<GenerateStepView*>(view.page()) != nullptr; }, 1000));
    QTest::qWait(10);
    EXPECT_TRUE(qobject_cast<GenerateStepView*>(view.page())->doneButton().hasFocus());
}

TEST(InpaintingWizardViewTest, APaintedMaskIsDiscardedOnlyAfterTheUserConfirms) {
    kit::store::MainQueue queue;
    const GenerationFeature::State initial = withInpaintingSource(Wizard::blankMask(QSizeF(600, 400)));
    kit::store::Store<GenerationFeature::State, GenerationFeature::Action> store(
        initial, kit::store::reducerOf(GenerationFeature{}), queue.executor());
    // Wraps a wizard action the way the parent feature expects it, so that the test can play a
    // finished stroke without painting one.
    const auto wizardAction = [](Action action) {
        return GenerationFeature::Action(
            GenerationFeature::InpaintingWizard{kit::store::PresentationAction<Action>::presented(std::move(action))});
    };
    store.send(GenerationFeature::ShowInpaintingWizard{});
    // This one sheet lives through all three openings of the wizard below; the store's state, not
    // the sheet object, says whether a wizard is open.
    InpaintingWizardSheet sheet(store.view());
    showActive(sheet);
    InpaintingWizardView& view = sheet.wizard();

    // Nothing painted yet: Escape closes at once.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    // The blank mask the wizard was opened with does not count as a change, so there is nothing to
    // ask about.
    EXPECT_FALSE(store.state().inpaintingWizard);
    store.send(GenerationFeature::ShowInpaintingWizard{});

    // A stroke: Escape, the close button and the window's close each ask first.
    store.send(wizardAction(Wizard::MaskStrokeCompleted{SendableCGImage(circleMask())}));
    // The rest of the test depends on this: with no mask changes Escape would close at once and no
    // question would appear.
    ASSERT_TRUE(store.state().inpaintingWizard->hasMaskChanges());
    // Checks the open question and clicks the button with the given text. The alert must not block
    // its caller, since the key press or click that raised it has already returned by now.
    const auto answer = [&](const QString& choice) {
        QMessageBox* alert = view.closeConfirmation();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowTitle(), "Discard Your Mask?");
        EXPECT_TRUE(store.state().inpaintingWizard);  // nothing closed while it asks
        for (QAbstractButton* button : alert->buttons())
            if (button->text() == choice) button->click();
        // Lets whatever the click queued run before the caller looks at the state.
        QTest::qWait(10);
    };
    QTest::keyClick(&sheet, Qt::Key_Escape);
    test::saveScreenshot(*view.closeConfirmation(), area, "discard_mask_confirmation");
    answer(QStringLiteral("Cancel"));
    EXPECT_TRUE(store.state().inpaintingWizard);
    sheet.reject();  // the window's close
    answer(QStringLiteral("Cancel"));
    EXPECT_TRUE(store.state().inpaintingWizard);
    // Counts how often the callback given to closeThen runs. It may run only after the wizard has
    // really closed, so Cancel must leave it at 0.
    int quits = 0;  // Quit: the sheet closes first, then the windows
    sheet.closeThen([&] { ++quits; });
    answer(QStringLiteral("Cancel"));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(store.state().inpaintingWizard);
    // Cancel keeps the wizard open and the stroke in it too.
    EXPECT_TRUE(store.state().inpaintingWizard->hasMaskChanges());
    QTest::mouseClick(&view.header().closeButton(), Qt::LeftButton);
    answer(QStringLiteral("Discard"));
    EXPECT_FALSE(store.state().inpaintingWizard);

    // Discarding closed the wizard, so it has to be opened and painted on again before the next
    // question can come.
    store.send(GenerationFeature::ShowInpaintingWizard{});
    store.send(wizardAction(Wizard::MaskStrokeCompleted{SendableCGImage(circleMask())}));
    sheet.closeThen([&] { ++quits; });
    answer(QStringLiteral("Discard"));
    // One and not two: the callback of the cancelled closeThen was forgotten, and ran neither with
    // the Discard in between nor with this one.
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(store.state().inpaintingWizard);
}

// The source page.

struct SourceDropTest : ::testing::Test {
    test::TemporaryFolder temporary;  // where dropped data is written
    Store store;
    // Must come after the store, because members are initialised in the order they are declared
    // and this one takes its view store from it.
    SourceImageStepView view{store.view()};

    /// Drags `mime` over the zone and drops it: whether the zone lit up and took the drop.
    std::pair<bool, bool> drop(const QMimeData& mime) { return test::dragAndDrop(view.dropZone(), mime); }

    // The paths of all dropped pictures in the order they were sent; other actions are skipped, so
    // a test that cares about those must look at store.sent itself.
    std::vector<std::string> droppedPaths() const {
        std::vector<std::string> paths;
        for (const Action& action : store.sent) {
            if (const auto* dropped = std::get_if<Wizard::SourceImageDropped>(&action)) {
                paths.push_back(dropped->url.string());
            }
        }
        return paths;
    }
};

TEST_F(SourceDropTest, RefusesWhatIsNotALocalFileOrAPicture) {
    // The data is described by a function that fills it, since QMimeData is a QObject and cannot
    // be copied into a table.
    struct Case {
        const char* name;
        std::function<void(QMimeData&)> fill;
    };
    const std::vector<Case> cases = {
        {"http address", [](QMimeData& m) { m.setUrls({QUrl("http://example.com/cat.png")}); }},
        {"https before a local file",
         [](QMimeData& m) {
             // The first address decides: a local file further down the list does not rescue the
             // drop.
             m.setUrls({QUrl("https://example.com/a.png"), QUrl::fromLocalFile("/tmp/b.png")});
         }},
        {"plain text", [](QMimeData& m) { m.setText("/tmp/cat.png"); }},
        {"nothing", [](QMimeData&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData mime;
        c.fill(mime);
        // The first value says whether the zone lit up, the second whether it took the drop. A
        // refusal has to show in both, so the zone never promises a drop it will not take.
        EXPECT_EQ(drop(mime), std::pair(false, false));
    }
    // Sending may happen after the drop has returned, as it does for picture data, so an empty
    // list proves something only after a wait.
    QTest::qWait(50);
    EXPECT_TRUE(store.sent.empty());
}

TEST_F(SourceDropTest, LocalFileIsSentAsItIsAndOnlyTheFirst) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/pictures/first.heic"), QUrl::fromLocalFile("/pictures/second.png")});
    // These bytes are no picture. The drop still succeeds because the file address is preferred
    // and the data beside it is not used.
    mime.setData("image/png", QByteArray("ignored"));
    EXPECT_EQ(drop(mime), std::pair(true, true));
    // What is sent is the plain path, without the file scheme. No file is created at that path
    // here, so the address alone is enough for the drop to be taken.
    EXPECT_EQ(droppedPaths(), std::vector<std::string>{"/pictures/first.heic"});
    EXPECT_TRUE(temporary.isEmpty());  // a file never writes anything
}

TEST_F(SourceDropTest, PictureDataIsWrittenAsANewPngAndItsPathSent) {
    const QImage picture = landscape({64, 48});
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    // The same bytes are dropped twice on purpose: the second drop must neither reuse nor
    // overwrite the file of the first.
    for (int i = 0; i < 2; ++i) {
        QMimeData mime;
        mime.setData("image/png", png);
        EXPECT_EQ(drop(mime), std::pair(true, true));
    }
    // The drop returns before the path is sent, so the list is polled until both have arrived.
    QTRY_COMPARE(droppedPaths().size(), 2u);
    const std::vector<std::string> paths = droppedPaths();
    EXPECT_NE(paths[0], paths[1]);  // a new file per drop
    for (const std::string& path : paths) {
        const QFileInfo file(QString::fromStdString(path));
        EXPECT_EQ(file.absolutePath(), QDir(temporary.path()).absolutePath());
        // The name is an upper-case UUID without braces: groups of 8, 4, 4, 4 and 12 hex digits,
        // where the middle three come from the repeated part of the pattern.
        EXPECT_TRUE(
            QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.png$").match(file.fileName()).hasMatch())
            << path;
        QImageReader reader(file.filePath());
        EXPECT_EQ(reader.format(), "png");
        // PNG is lossless, so each pixel must come back. Comparing two QImages also compares their
        // formats, and the reader may pick another one, hence the conversion.
        EXPECT_EQ(reader.read().convertToFormat(QImage::Format_RGB32), picture);
    }

    // Data that is no picture is refused like text.
    store.sent.clear();
    QMimeData garbage;
    garbage.setData("image/png", QByteArray("not a png"));
    // Refused already while dragging: the zone looks into the data and does not rely on the
    // declared type.
    EXPECT_EQ(drop(garbage), std::pair(false, false));

    // A picture's header with a broken body is taken, then dropped without a word.
    QMimeData truncated;
    // A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes in all. Cutting
    // at 40 keeps both whole and breaks off in the next chunk, so it is recognised as a picture
    // but cannot be decoded.
    truncated.setData("image/png", png.left(40));
    EXPECT_EQ(drop(truncated), std::pair(true, true));
    QTest::qWait(100);
    EXPECT_TRUE(store.sent.empty());
}

TEST(SourceImageStepViewTest, ShowsTheZoneThePictureTheSizesAndTheProgress) {
    // One state and the parts of the page it should show. In each row either the zone or the
    // chosen picture is visible, never both; the size line needs both sizes, and the arrow needs a
    // resized picture as well.
    struct Case {
        const char* name;
        std::function<void(State&)> change;
        bool zone, chosen, sizeLine, arrow, progress;
        const char* original;
        const char* processed;
    };
    const std::vector<Case> cases = {
        {"nothing", [](State&) {}, true, false, false, false, false, "", ""},
        {"resized", [](State& s) { s = preparedState(Step::sourceImage); }, false, true, true, true, false,
         "3000 x 2000", "2048 x 1365"},
        {"not resized",
         [](State& s) {
             s = preparedState(Step::sourceImage);
             s.sourceWasResized = false;
         },
         false, true, true, false, false, "3000 x 2000", ""},
        {"one size unknown",
         [](State& s) {
             s = preparedState(Step::sourceImage);
             s.sourceProcessedSize.reset();
         },
         false, true, false, false, false, "", ""},
        {"preparing a first file", [](State& s) { s.isProcessingSource = true; }, true, false, false, false, true, "",
         ""},
        {"picture read, preparing",
         [](State& s) {
             s.sourceImage = SendableNSImage(landscape());
             s.isProcessingSource = true;
         },
         false, true, false, false, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view is built on an empty state and changed afterwards, so this checks that a page
        // already open follows its store.
        Store store;
        SourceImageStepView view(store.view());
        view.show();
        store.update(c.change);
        EXPECT_EQ(view.dropZone().isVisible(), c.zone);
        EXPECT_EQ(view.chosenImageView().isVisible(), c.chosen);
        EXPECT_EQ(view.sizeLine().isVisible(), c.sizeLine);
        EXPECT_EQ(view.resizeArrow().isVisible(), c.arrow);
        EXPECT_EQ(view.progress().isVisible(), c.progress);
        // The texts are compared only where their labels are shown, so the empty strings in the
        // other rows are just fillers.
        if (c.sizeLine) {
            EXPECT_EQ(view.originalSizeLabel().text(), c.original);
        }
        if (c.arrow) {
            EXPECT_EQ(view.processedSizeLabel().text(), c.processed);
        }
    }
}

TEST(SourceImageStepViewTest, ButtonsSendTheirActions) {
    Store store;
    SourceImageStepView view(store.view());
    view.show();
    QTest::mouseClick(&view.dropZone().browseButton(), Qt::LeftButton);
    // The button for another picture belongs to the state with a picture, and a click on Browse
    // does not bring one here, so the state is set by hand.
    store.update([](State& s) { s = preparedState(Step::sourceImage); });
    QTest::mouseClick(&view.chooseDifferentButton(), Qt::LeftButton);
    const std::vector<Action> expected = {Wizard::BrowseSourceTapped{}, Wizard::ClearSourceTapped{}};
    EXPECT_EQ(store.sent, expected);
    // Fractions are cut off, not rounded: 1536.9 becomes 1536, not 1537.
    EXPECT_EQ(pixelSizeText(QSizeF(1536.9, 1024.2)), "1536 x 1024");
}

// The review page.

TEST(GenerateStepViewTest, DoneAndCtrlReturnSendStartGeneration) {
    Store store(preparedState(Step::generate));
    GenerateStepView view(store.view());
    showActive(view);
    EXPECT_TRUE(view.doneButton().isEnabled());
    QTest::mouseClick(&view.doneButton(), Qt::LeftButton);
    // Sent to the page and not to the button, so it is the shortcut that has to find its way to
    // Done.
    QTest::keyClick(&view, Qt::Key_Return, Qt::ControlModifier);
    QTRY_COMPARE(store.sent.size(), 2u);  // the shortcut clicks with a short animation
    EXPECT_EQ(store.sent[1], Action(Wizard::StartGenerationTapped{}));

    // Without a picture only the arrow and the masked area stay.
    store.update([](State& s) { s.sourceImage.reset(); });
    EXPECT_FALSE(view.sourcePreview().isVisible());
    EXPECT_TRUE(view.maskedArea().isVisible());
}

// Screenshots.

TEST(InpaintingWizardScreenshots, SourceStepEmptyAndWithAPicture) {
    Store store;
    InpaintingWizardView view(store.view());
    // The view takes its own preferred size, so the 900 x 700 checked below is the wizard's size
    // hint and not a number set here.
    view.resize(view.sizeHint());
    QString path = test::saveScreenshot(view, area, "source_empty");
    EXPECT_EQ(QImage(path).size(), QSize(900, 700));

    store.update([](State& s) {
        s.isProcessingSource = true;
        s.sourceImage = SendableNSImage(landscape());
    });
    test::saveScreenshot(view, area, "source_processing");

    store.update([](State& s) { s = preparedState(Step::sourceImage); });
    path = test::saveScreenshot(view, area, "source_with_picture");
    // A chosen picture must not make the window grow, so the size is the same as on the empty
    // page.
    EXPECT_EQ(QImage(path).size(), QSize(900, 700));
}

TEST(InpaintingWizardScreenshots, DropZoneLitWhileAPictureHovers) {
    Store store;
    SourceImageStepView view(store.view());
    view.resize(900, 560);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/pictures/cat.png")});
    // The enter event is sent by hand because a whole drag and drop would be over before a
    // screenshot could be taken. The event only points to the mime data, which must outlive it.
    QDragEnterEvent enter(view.dropZone().rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view.dropZone(), &enter);
    ASSERT_TRUE(view.dropZone().isTargeted());
    test::saveScreenshot(view, area, "source_drop_targeted");
    // A drag can also end by leaving the zone; without the reset the zone would stay lit.
    QDragLeaveEvent leave;
    QApplication::sendEvent(&view.dropZone(), &leave);
    EXPECT_FALSE(view.dropZone().isTargeted());
}

TEST(InpaintingWizardScreenshots, MaskAndReviewSteps) {
    State state = preparedState(Step::paintMask);
    state.maskImageCG = SendableCGImage(circleMask());
    // The mask exists twice in the state: maskImageCG is the mask itself, while maskDisplayImage
    // is what the review page lays over the picture. The last screenshot clears only the second to
    // show a page reached without a stroke.
    state.maskDisplayImage = state.maskImageCG;
    Store store(state);
    InpaintingWizardView view(store.view());
    view.resize(view.sizeHint());
    test::saveScreenshot(view, area, "mask_step");

    // The same view is moved on and not rebuilt, so the review page is drawn from the mask already
    // in the state.
    store.update([](State& s) { s.currentStep = Step::generate; });
    const QString path = test::saveScreenshot(view, area, "review");
    EXPECT_EQ(QImage(path).size(), QSize(900, 700));

    // Reached without a stroke: only the darkened picture in the masked area.
    store.update([](State& s) { s.maskDisplayImage.reset(); });
    test::saveScreenshot(view, area, "review_no_stroke");
}

}  // namespace
}  // namespace quorvane
