// The size, model, quality, guidance, seed and enhancement-detail sections,
// driven by keyboard and mouse through a store with the generation feature's
// real reducer on test clients.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/features/app_feature/app_feature.h"
#include "app/ui/components/generation_view/base_model_section.h"
#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/generation_view/enhancement_detail_section.h"
#include "app/ui/components/generation_view/info_button.h"
#include "app/ui/components/generation_view/model_section.h"
#include "app/ui/components/generation_view/prompt_strength_section.h"
#include "app/ui/components/generation_view/quality_section.h"
#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/components/generation_view/seed_section.h"
#include "app/ui/look/segmented_control.h"
#include "app/ui/look/toggle_switch.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Recorded = test::RecordingStore<GenerationFeature>;
using Actions = std::vector<Action>;

/// A section in a window of its own, as wide as the form's column.
template <class Section>
std::unique_ptr<Section> shown(Recorded& r) {
    // The section works on a view of the store in `r`, so `r` has to outlive it. Tests declare the
    // store first and the section after it, and locals are destroyed in reverse order.
    auto section = std::make_unique<Section>(r.view());
    section->resize(368, section->sizeHint().height());
    section->show();
    // Qt gives keyboard focus only to widgets of the active window. Without this and the event
    // processing after it, checks of `hasFocus()` and commits on focus loss would have nothing to
    // work on.
    QApplication::setActiveWindow(section.get());
    QCoreApplication::processEvents();
    return section;
}

// Measured against the widget's own window, so the result reflects hiding inside the section and
// not whether the window itself is on screen. A null pointer counts as not visible.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

/// Chooses an entry of a pop-up menu the way a user does: open it, click the entry.
void choose(QComboBox& menu, const QString& entry) {
    // `findText` gives -1 for an entry that isn't there. The assertion then leaves this helper
    // only; the calling test goes on with its own checks, so the first failure message is the one
    // to read.
    const int index = menu.findText(entry);
    ASSERT_GE(index, 0) << entry.toStdString();
    // The pop-up has to be open before the click, because the position is taken from the list as
    // laid out. `visualRect` is in viewport coordinates, which is why the viewport and not the
    // list receives the click.
    menu.showPopup();
    QAbstractItemView* list = menu.view();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(index, 0)).center());
    QCoreApplication::processEvents();
}

/// Replaces a field's text by typing, then presses Return.
void typeAndCommit(QLineEdit& field, const QString& typed) {
    // Selecting everything first makes the first accepted key replace the old text. If the field
    // refuses all keys, as with "abc" in a size field, the old text is still there when Return is
    // pressed.
    field.setFocus();
    field.selectAll();
    QTest::keyClicks(&field, typed);
    QTest::keyClick(&field, Qt::Key_Return);
}

// `segmentRect` is taken in the control's own coordinates, so its centre can serve directly as the
// click position.
void clickSegment(look::SegmentedControl& segments, int index) {
    QTest::mouseClick(&segments, Qt::LeftButton, {}, segments.segmentRect(index).center());
}

// Fills the state directly, without the reducer, so nothing adapts the steps or guidance to the
// model. A base model given without further arguments keeps 9 steps and guidance 0; tests that
// need the base settings pass 50 and 4.0 themselves.
State withModel(ModelVariant model, std::int64_t steps = 9, float guidance = 0) {
    State state;
    state.selectedModel = model;
    state.steps = steps;
    state.guidanceScale = guidance;
    return state;
}

// Size.

TEST(DimensionsSectionTest, StartsOnTheDefaultPresetWithoutCustomFields) {
    Recorded r;
    auto section = shown<DimensionsSection>(r);
    // The expected text depends on the default state, whose size is 512 x 512. Custom is the last
    // of the seven entries, hence index 6.
    EXPECT_EQ(section->presetMenu()->currentText(), QStringLiteral("Square Small (512x512)"));
    EXPECT_EQ(section->presetMenu()->count(), 7);
    EXPECT_EQ(section->presetMenu()->itemText(6), QStringLiteral("Custom"));
    EXPECT_FALSE(visible(section->customRow()));
}

// Choosing Custom changes the preset but not the size: after Portrait 9:16 the fields open with
// 640 and 1152, ready to be edited from there.
TEST(DimensionsSectionTest, APresetSetsTheSizeAndCustomShowsIt) {
    Recorded r;
    auto section = shown<DimensionsSection>(r);
    choose(*section->presetMenu(), QStringLiteral("Portrait 9:16 (640x1152)"));
    EXPECT_EQ(r.sent, (Actions{G::PresetSelected{DimensionPreset::portrait9x16}}));
    EXPECT_EQ(r.state().width, 640);
    EXPECT_EQ(r.state().height, 1152);
    EXPECT_FALSE(visible(section->customRow()));

    // Cleared so that the next comparison covers the second choice alone; `sent` otherwise keeps
    // growing through the test.
    r.sent.clear();
    choose(*section->presetMenu(), QStringLiteral("Custom"));
    EXPECT_EQ(r.sent, (Actions{G::PresetSelected{DimensionPreset::custom}}));
    EXPECT_TRUE(visible(section->customRow()));
    EXPECT_EQ(section->widthField()->text(), QStringLiteral("640"));
    EXPECT_EQ(section->heightField()->text(), QStringLiteral("1152"));
}

TEST(DimensionsSectionTest, CommittedSizesShowWhatTheReducerKept) {
    // `sent` holds the number as typed and `width` the number the reducer kept. The section
    // doesn't limit the value itself: typing 63 sends `WidthChanged{63}`, the state ends at 64,
    // and the field and note are then updated from that.
    struct Case {
        const char* typed;
        Actions sent;
        std::int64_t width;
        const char* shownText;
        const char* note;
    };
    // The plain note, expected whenever the kept width equals the typed one or nothing was
    // committed. The limits are inclusive, so 2048 gets this text while 5000 gets the adjusted
    // one.
    const char* range = "From 64 to 2048 pixels";
    const std::vector<Case> cases = {
        {"63", {G::WidthChanged{63}}, 64, "64", "63 is outside 64 to 2048 pixels, so 64 is used."},
        {"5000", {G::WidthChanged{5000}}, 2048, "2048", "5000 is outside 64 to 2048 pixels, so 2048 is used."},
        {"2048", {G::WidthChanged{2048}}, 2048, "2048", range},
        {"abc", {}, 640, "640", range},  // letters cannot be typed: nothing changes, nothing is sent
        {"-7", {G::WidthChanged{-7}}, 64, "64", "-7 is outside 64 to 2048 pixels, so 64 is used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // A new store per case, so that 640 is the starting width each time and the "abc" case can
        // prove that nothing moved. The preset is Custom because the size fields are hidden under
        // the others.
        State initial;
        initial.selectedPreset = DimensionPreset::custom;
        initial.width = 640;
        initial.height = 1152;
        Recorded r(initial);
        auto section = shown<DimensionsSection>(r);
        typeAndCommit(*section->widthField(), QString::fromUtf8(c.typed));
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_EQ(r.state().width, c.width);
        // Typing a size keeps the Custom preset, so the row being edited doesn't disappear on
        // commit.
        EXPECT_EQ(r.state().selectedPreset, DimensionPreset::custom);
        EXPECT_EQ(section->widthField()->text(), QString::fromUtf8(c.shownText));
        EXPECT_EQ(section->sizeNote()->text(), QString::fromUtf8(c.note));
    }
}

TEST(DimensionsSectionTest, ANoteAboutAnAdjustedSizeGoesWhenAPresetReplacesThatSize) {
    State initial;
    initial.selectedPreset = DimensionPreset::custom;
    Recorded r(initial);
    auto section = shown<DimensionsSection>(r);
    // The width starts at 512, is sent as 5000 and kept as 2048. The adjusted note belongs to that
    // kept 2048, which the rest of the test first leaves alone and then replaces.
    typeAndCommit(*section->widthField(), QStringLiteral("5000"));
    ASSERT_EQ(section->sizeNote()->text(), QStringLiteral("5000 is outside 64 to 2048 pixels, so 2048 is used."));

    // Another side's value, or the same kept size again, leaves the note.
    r.send(G::HeightChanged{512});
    EXPECT_EQ(section->sizeNote()->text(), QStringLiteral("5000 is outside 64 to 2048 pixels, so 2048 is used."));

    // `r.send` stands for a change from outside the section. The square preset turns the width
    // from 2048 into 1024, and returning to Custom keeps 1024, so the note about 2048 no longer
    // describes the field and the plain range comes back.
    r.send(G::PresetSelected{DimensionPreset::square1024});
    r.send(G::PresetSelected{DimensionPreset::custom});
    EXPECT_EQ(section->widthField()->text(), QStringLiteral("1024"));
    EXPECT_EQ(section->sizeNote()->text(), QStringLiteral("From 64 to 2048 pixels"));
}

TEST(DimensionsSectionTest, HeightCommitsOnFocusLossAndReturnAloneSendsNothing) {
    State initial;
    initial.selectedPreset = DimensionPreset::custom;
    Recorded r(initial);
    auto section = shown<DimensionsSection>(r);
    QTest::keyClick(section->heightField(), Qt::Key_Return);  // untouched
    // The field still shows the value from the state, so Return has no edit to commit.
    EXPECT_TRUE(r.sent.empty());

    section->heightField()->setFocus();
    section->heightField()->selectAll();
    QTest::keyClicks(section->heightField(), QStringLiteral("768"));
    // Moving the focus to the other field is the commit here; Return is not pressed after typing
    // 768.
    section->widthField()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(r.sent, (Actions{G::HeightChanged{768}}));
    EXPECT_EQ(r.state().height, 768);

    // A field left empty shows the state again.
    r.sent.clear();
    // The width field has the focus from the step above, so Backspace on the selected text leaves
    // it empty. Moving on to the height field then ends the edit without a number: nothing is sent
    // and 512 is put back.
    section->widthField()->selectAll();
    QTest::keyClick(section->widthField(), Qt::Key_Backspace);
    section->heightField()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(section->widthField()->text(), QStringLiteral("512"));
}

TEST(DimensionsSectionTest, TheMenuShowsTheSizeTheRootWrites) {
    // "Use Prompt" on gallery images, through the application's own reducer.
    AppFeature::State initial;
    // The preset starts different from the first reused size, so the menu has to move to Square
    // Small for the first check to pass. Starting on the default preset would let that check pass
    // without any update.
    initial.generation.selectedPreset = DimensionPreset::square1024;
    test::RecordingStore<AppFeature> app(initial);
    // The section is built by hand because `shown` takes a generation store, while this one holds
    // the whole application. The first function finds the generation state inside the root state;
    // the second wraps the section's actions so that the root reducer accepts them.
    DimensionsSection section(app.view().scope<State, Action>(
        [](const AppFeature::State& s) { return &s.generation; },
        [](Action a) { return AppFeature::Action(AppFeature::Generation{std::move(a)}); }));
    section.show();
    // The item carries just a size, since the menu is chosen from width and height: 700 x 300
    // matches no preset and becomes Custom, while 1024 x 576 matches Landscape Wide and hides the
    // fields again.
    const auto reuse = [&app](std::int64_t width, std::int64_t height) {
        GalleryItem item;
        item.width = width;
        item.height = height;
        app.send(AppFeature::Gallery{GalleryFeature::UseForRegeneration{item}});
    };
    reuse(512, 512);
    EXPECT_EQ(section.presetMenu()->currentText(), QStringLiteral("Square Small (512x512)"));
    EXPECT_FALSE(visible(section.customRow()));
    reuse(700, 300);
    EXPECT_EQ(section.presetMenu()->currentText(), QStringLiteral("Custom"));
    EXPECT_TRUE(visible(section.customRow()));
    EXPECT_EQ(section.widthField()->text(), QStringLiteral("700"));
    EXPECT_EQ(section.heightField()->text(), QStringLiteral("300"));
    reuse(1024, 576);
    EXPECT_EQ(section.presetMenu()->currentText(), QStringLiteral("Landscape Wide (1024x576)"));
    EXPECT_FALSE(visible(section.customRow()));
}

TEST(DimensionsSectionTest, AFieldStillBeingEditedWhenTheSectionGoesSendsNothing) {
    State initial;
    initial.selectedPreset = DimensionPreset::custom;
    Recorded r(initial);
    auto section = shown<DimensionsSection>(r);
    section->widthField()->setFocus();
    // Without the focus there would be no focus loss on destruction, and the test would pass
    // without having tried anything.
    ASSERT_TRUE(section->widthField()->hasFocus());
    QTest::keyClicks(section->widthField(), QStringLiteral("8"));
    section.reset();  // the field loses the focus inside QWidget's destructor
    // The store outlives the section, so a commit made during destruction would be recorded here
    // and would also change the width from 512.
    EXPECT_TRUE(r.sent.empty());
    EXPECT_EQ(r.state().width, 512);
}

// Model family and precision.

TEST(DimensionsSectionTest, WhileInpaintingTheSectionNamesThePicturesSizeAndTakesNoInput) {
    // Custom is selected so that the width field is in view and its disabled state is what is
    // tested. The pictures are 320 x 240 while the form keeps its default 512 x 512, so the note
    // can't pass by naming the form's size.
    State initial;
    initial.selectedPreset = DimensionPreset::custom;
    initial.isInpaintingEnabled = true;
    initial.inpaintSourceImageCG = SendableCGImage(QImage(320, 240, QImage::Format_RGB32));
    initial.maskImageCG = SendableCGImage(QImage(320, 240, QImage::Format_Grayscale8));
    Recorded r(initial);
    auto section = shown<DimensionsSection>(r);
    EXPECT_FALSE(section->presetMenu()->isEnabled());
    EXPECT_FALSE(section->widthField()->isEnabled());
    EXPECT_TRUE(visible(section->inpaintingNote()));
    EXPECT_EQ(section->inpaintingNote()->text(), QStringLiteral("Inpainting keeps the picture's size, 320 x 240."));

    // The base models take no inpainting: the form's size is theirs again.
    r.send(G::ModelSelected{ModelVariant::baseQuantized8bit});
    QCoreApplication::processEvents();
    EXPECT_TRUE(section->presetMenu()->isEnabled());
    EXPECT_TRUE(section->widthField()->isEnabled());
    EXPECT_FALSE(visible(section->inpaintingNote()));
}

TEST(BaseModelSectionTest, TheSwitchRoundTripsTheTurboSettings) {
    // Twelve steps instead of the default 9, so that getting 12 back after the round trip shows
    // the earlier setting was remembered and not reset to a default.
    Recorded r(withModel(ModelVariant::full, 12, 0.0f));
    auto section = shown<BaseModelSection>(r);
    look::ToggleSwitch* toggle = section->baseSwitch();
    EXPECT_FALSE(toggle->isChecked());

    QTest::mouseClick(toggle, Qt::LeftButton);
    // One click is recorded as two actions, the toggle first and the model choice second. The
    // order matters to this comparison, and the same pair is expected when switching back.
    EXPECT_EQ(r.sent, (Actions{G::BaseModelToggled{true}, G::ModelSelected{ModelVariant::baseQuantized8bit}}));
    EXPECT_EQ(r.state().selectedModel, ModelVariant::baseQuantized8bit);
    EXPECT_EQ(r.state().steps, 50);
    EXPECT_EQ(r.state().guidanceScale, 4.0f);
    EXPECT_TRUE(toggle->isChecked());

    r.sent.clear();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::BaseModelToggled{false}, G::ModelSelected{ModelVariant::full}}));
    EXPECT_EQ(r.state().selectedModel, ModelVariant::full);
    EXPECT_EQ(r.state().steps, 12);
    EXPECT_EQ(r.state().guidanceScale, 0.0f);
    EXPECT_FALSE(toggle->isChecked());

    // Shown from the state, sending nothing.
    r.sent.clear();
    // The model is set directly, without the toggle action. The switch follows whether the model
    // is a base one, so `baseFull` turns it on just as `baseQuantized8bit` did.
    r.send(G::ModelSelected{ModelVariant::baseFull});
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(r.sent.empty());
}

TEST(ModelSectionTest, SegmentsStayWithinTheFamily) {
    // `model` is the family's 8-bit variant, shown as segment 0, and `full` the variant segment 1
    // has to select. The same two segments thus send a different model depending on the family in
    // the state.
    struct Case {
        ModelVariant model;
        const char* title;
        const char* description;
        ModelVariant full;
        const char* fullDescription;
    };
    const std::vector<Case> cases = {
        {ModelVariant::quantized8bit, "Model", "Faster, works on most computers", ModelVariant::full,
         "Higher quality, requires more memory"},
        {ModelVariant::baseQuantized8bit, "Base model", "Higher quality, faster, works on most computers",
         ModelVariant::baseFull, "Highest quality, slower and uses more memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Recorded r(withModel(c.model));
        auto section = shown<ModelSection>(r);
        EXPECT_EQ(section->titleRow()->title()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(section->segments()->selectedIndex(), 0);
        EXPECT_EQ(section->segments()->title(0), QStringLiteral("8-bit (Recommended)"));
        EXPECT_EQ(section->description()->text(), QString::fromUtf8(c.description));

        clickSegment(*section->segments(), 0);  // already selected: nothing
        EXPECT_TRUE(r.sent.empty());
        clickSegment(*section->segments(), 1);
        EXPECT_EQ(r.sent, (Actions{G::ModelSelected{c.full}}));
        EXPECT_EQ(section->segments()->selectedIndex(), 1);
        EXPECT_EQ(section->description()->text(), QString::fromUtf8(c.fullDescription));
        // Changing precision must not cross between Turbo and base; that is left to the base model
        // switch.
        EXPECT_EQ(r.state().selectedModel.isBase(), c.model.isBase());
    }
}

TEST(ModelSectionTest, SwitchingFamilyClosesTheHelpPopover) {
    Recorded r;
    auto section = shown<ModelSection>(r);
    // This pointer is used again after the family has changed, so the test relies on the section
    // keeping the button alive through the switch.
    InfoButton* turboInfo = section->titleRow()->info();
    // `indexOf` gives -1 when the phrase is missing, so this checks that the help contains it. The
    // phrase is one for the Turbo family; after the switch a different one is expected.
    EXPECT_NE(turboInfo->helpText().indexOf(QStringLiteral("slightly better results")), -1);
    QTest::mouseClick(turboInfo, Qt::LeftButton);
    EXPECT_TRUE(turboInfo->isPopoverShown());

    r.send(G::BaseModelToggled{true});
    EXPECT_FALSE(turboInfo->isPopoverShown());
    EXPECT_EQ(section->titleRow()->title()->text(), QStringLiteral("Base model"));
    EXPECT_NE(section->titleRow()->info()->helpText().indexOf(QStringLiteral("best quality")), -1);
}

// Quality, guidance, seed, enhancement detail.

TEST(QualitySectionTest, LabelBySteps) {
    struct Case {
        ModelVariant model;
        std::int64_t steps;
        const char* label;
    };
    // The cases sit on the edges of the bands: 6 is still Fast, 7 and 10 are Recommended, and 11
    // starts Extra Quality. Zero lies below Fast and also gets Extra Quality. For base models the
    // step count makes no difference to the label.
    const std::vector<Case> cases = {
        {ModelVariant::quantized8bit, 1, "Fast"},          {ModelVariant::quantized8bit, 6, "Fast"},
        {ModelVariant::quantized8bit, 7, "Recommended"},   {ModelVariant::full, 10, "Recommended"},
        {ModelVariant::full, 11, "Extra Quality"},         {ModelVariant::quantized8bit, 50, "Extra Quality"},
        {ModelVariant::quantized8bit, 0, "Extra Quality"}, {ModelVariant::baseQuantized8bit, 9, "Base model"},
        {ModelVariant::baseFull, 3, "Base model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model.rawValue() << " " << c.steps);
        EXPECT_EQ(QualitySection::qualityLabel(c.model, c.steps), QString::fromUtf8(c.label));
    }
}

TEST(QualitySectionTest, TurboSliderRunsToTwelveAndSendsWholeSteps) {
    Recorded r;
    auto section = shown<QualitySection>(r);
    QSlider* slider = section->slider();
    EXPECT_EQ(slider->minimum(), 1);
    EXPECT_EQ(slider->maximum(), 12);
    EXPECT_EQ(slider->value(), 9);
    EXPECT_EQ(section->qualityText()->text(), QStringLiteral("Recommended"));
    EXPECT_EQ(section->countText()->text(), QStringLiteral("9 steps"));
    EXPECT_NE(section->titleRow()->info()->helpText().indexOf(QStringLiteral("9 steps is recommended")), -1);

    slider->setFocus();
    // End jumps from 9 to 12 in one move, so one action is expected and not one for each step
    // passed.
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_EQ(r.sent, (Actions{G::StepsChanged{12}}));
    EXPECT_EQ(section->qualityText()->text(), QStringLiteral("Extra Quality"));
    EXPECT_EQ(section->countText()->text(), QStringLiteral("12 steps"));

    // A count above the range (set elsewhere) is shown as it is; the slider waits at its end.
    r.sent.clear();
    r.send(G::StepsChanged{20});
    EXPECT_EQ(section->countText()->text(), QStringLiteral("20 steps"));
    EXPECT_EQ(slider->value(), 12);
    // Had the section sent the slider's own 12 back, it would have overwritten the 20 that was set
    // elsewhere.
    EXPECT_TRUE(r.sent.empty());
}

TEST(QualitySectionTest, BaseModelsRunToFifty) {
    Recorded r(withModel(ModelVariant::baseQuantized8bit, 50, 4.0f));
    auto section = shown<QualitySection>(r);
    EXPECT_EQ(section->slider()->maximum(), 50);
    EXPECT_EQ(section->slider()->value(), 50);
    EXPECT_EQ(section->qualityText()->text(), QStringLiteral("Base model"));
    EXPECT_NE(section->titleRow()->info()->helpText().indexOf(QStringLiteral("Recommended: 50 steps, guidance 4.")),
              -1);
    section->slider()->setFocus();
    QTest::keyClick(section->slider(), Qt::Key_Home);
    EXPECT_EQ(r.sent, (Actions{G::StepsChanged{1}}));
    EXPECT_EQ(section->qualityText()->text(), QStringLiteral("Base model"));

    r.sent.clear();
    // The count was 1, which would read Fast on a Turbo model. Seeing Recommended shows that
    // leaving the base family replaced the steps as well as the slider's range, and none of this
    // is sent back as if the user had moved the slider.
    r.send(G::BaseModelToggled{false});
    EXPECT_EQ(section->slider()->maximum(), 12);
    EXPECT_EQ(section->qualityText()->text(), QStringLiteral("Recommended"));
    EXPECT_TRUE(r.sent.empty());
}

TEST(PromptStrengthSectionTest, GuidanceText) {
    // One decimal is shown even for whole numbers, and further digits are rounded away: 4.04
    // becomes "4.0".
    const std::vector<std::pair<float, const char*>> cases = {
        {4.0f, "4.0"}, {7.5f, "7.5"}, {0.0f, "0.0"}, {20.0f, "20.0"}, {4.04f, "4.0"}};
    for (const auto& [guidance, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(PromptStrengthSection::guidanceText(guidance), text);
    }
}

TEST(PromptStrengthSectionTest, OneNotchIsHalfAStep) {
    Recorded r(withModel(ModelVariant::baseQuantized8bit, 50, 4.0f));
    auto section = shown<PromptStrengthSection>(r);
    EXPECT_EQ(section->valueText()->text(), QStringLiteral("4.0"));
    QSlider* slider = section->slider();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    // Both 4.0 and 4.5 are exact in binary floating point, so comparing the action's value for
    // equality is sound here.
    EXPECT_EQ(r.sent, (Actions{G::GuidanceScaleChanged{4.5f}}));
    EXPECT_EQ(section->valueText()->text(), QStringLiteral("4.5"));

    // The slider stops at 10 though the feature takes up to 20.
    r.sent.clear();
    QTest::keyClick(slider, Qt::Key_End);
    // The slider is already at its end, so this key changes nothing and the 10.0 from End remains
    // the one recorded action.
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(r.sent, (Actions{G::GuidanceScaleChanged{10.0f}}));
    r.sent.clear();
    r.send(G::GuidanceScaleChanged{15.0f});
    EXPECT_EQ(section->valueText()->text(), QStringLiteral("15.0"));
    EXPECT_EQ(slider->value(), slider->maximum());
    EXPECT_TRUE(r.sent.empty());
}

TEST(SeedSectionTest, TypedTextAndTheDice) {
    Recorded r;
    auto section = shown<SeedSection>(r);
    QLineEdit* field = section->seedField();
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Random"));
    EXPECT_TRUE(field->text().isEmpty());

    field->setFocus();
    // Only digits go in: the letter is refused as it is typed.
    QTest::keyClicks(field, QStringLiteral("4x2"));
    // Every accepted key sends the whole text so far, as a string and without waiting for Return.
    // The refused "x" sends nothing, so "4x2" gives two actions.
    EXPECT_EQ(r.sent, (Actions{G::SeedChanged{"4"}, G::SeedChanged{"42"}}));
    EXPECT_EQ(r.state().seed, "42");
    EXPECT_EQ(field->text(), QStringLiteral("42"));
    field->clear();
    // The first 19 digits fit. The last one would make the number exceed 18446744073709551615, the
    // largest unsigned 64-bit value, so that key is refused and the 19 digits stay.
    QTest::keyClicks(field, QStringLiteral("18446744073709551616"));  // one past the largest seed
    EXPECT_EQ(field->text(), QStringLiteral("1844674407370955161"));

    r.sent.clear();
    QTest::mouseClick(section->diceButton(), Qt::LeftButton);
    // The action carries no number: the seed is drawn while it is handled, and the field then
    // shows what the state holds.
    EXPECT_EQ(r.sent, (Actions{G::RandomizeSeed{}}));
    // The value is random, so its form is checked instead: it equals the state's seed, has 1 to 20
    // characters, and parses as an unsigned 64-bit number. `toULongLong` sets the flag to false
    // for other text or on overflow.
    const QString seed = field->text();
    EXPECT_EQ(seed.toStdString(), r.state().seed);
    EXPECT_GE(seed.size(), 1);
    EXPECT_LE(seed.size(), 20);
    bool digits = false;
    seed.toULongLong(&digits);
    EXPECT_TRUE(digits) << seed.toStdString();
    EXPECT_EQ(section->diceButton()->toolTip(), QStringLiteral("Generate random seed"));
}

TEST(EnhancementDetailSectionTest, SegmentsSendTheirBudgets) {
    struct Case {
        int segment;
        std::int64_t budget;
    };
    // The middle segment is left out because it is selected from the start, so clicking it
    // couldn't show a change of selection.
    for (const Case& c : {Case{2, 768}, Case{0, 256}}) {
        SCOPED_TRACE(c.budget);
        Recorded r;
        auto section = shown<EnhancementDetailSection>(r);
        EXPECT_EQ(section->segments()->selectedIndex(), 1);  // "Normal", 512
        clickSegment(*section->segments(), c.segment);
        EXPECT_EQ(r.sent, (Actions{G::EnhanceMaxTokensChanged{c.budget}}));
        EXPECT_EQ(section->segments()->selectedIndex(), c.segment);
    }

    Recorded r;
    auto section = shown<EnhancementDetailSection>(r);
    EXPECT_EQ(section->segments()->title(2), QStringLiteral("Detailed"));
    r.send(G::EnhanceMaxTokensChanged{300});
    EXPECT_EQ(section->segments()->selectedIndex(), -1);  // none of the three
    // With 300 tokens no segment is selected. The Right key then starts from index -1 and lands on
    // segment 0, which sends its budget of 256.
    section->segments()->setFocus();
    QTest::keyClick(section->segments(), Qt::Key_Right);
    EXPECT_EQ(r.sent, (Actions{G::EnhanceMaxTokensChanged{256}}));
}

}  // namespace
}  // namespace quorvane
