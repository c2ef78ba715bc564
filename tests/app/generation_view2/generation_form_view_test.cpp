// The new sections inside the generation view: which are shown for each model
// family and prompt-enhancement setting, the "More options" header, and
// screenshots of the whole form for a Turbo and a base model.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/generation_view/enhancement_detail_section.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/prompt_strength_section.h"
#include "app/ui/components/generation_view/quality_section.h"
#include "app/ui/components/generation_view/style_section.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"
#include "tests/app/support/screenshot.h"
#include "tests/app/support/wheel.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Recorded = test::RecordingStore<GenerationFeature>;
using Actions = std::vector<Action>;

bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

TEST(GenerationFormViewTest, SectionsFollowTheModelFamilyAndEnhancement) {
    Recorded r;
    GenerationView view(r.view());
    view.resize(900, 1200);
    view.show();
    r.sent.clear();  // the catalogue asked for on appearance
    MoreOptionsGroup* more = view.moreOptions();
    EXPECT_TRUE(visible(view.styleSection()));
    EXPECT_TRUE(visible(view.dimensionsSection()));
    EXPECT_FALSE(visible(more->content()));

    QTest::mouseClick(more->header(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ToggleAdvancedSettings{}}));
    EXPECT_TRUE(visible(more->content()));
    EXPECT_FALSE(visible(more->promptStrengthSection()));
    EXPECT_FALSE(visible(more->enhancementDetailSection()));

    r.send(G::BaseModelToggled{true});
    EXPECT_FALSE(visible(view.styleSection()));
    EXPECT_FALSE(visible(view.turboGroup()));
    EXPECT_TRUE(visible(more->promptStrengthSection()));

    r.send(G::EnhancePromptToggled{true});
    EXPECT_TRUE(visible(more->enhancementDetailSection()));

    QTest::mouseClick(more->header(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::ToggleAdvancedSettings{}}));
    EXPECT_FALSE(visible(more->content()));
}

// Scrolling the form with the wheel changes no setting on the way; a control the
// user has clicked or tabbed into takes the wheel.
TEST(GenerationFormViewTest, TheWheelScrollsThePaneUntilAControlHasTheFocus) {
    State initial;
    initial.prompt = "a lighthouse";
    initial.showAdvancedSettings = true;
    Recorded r(initial);
    GenerationView view(r.view());
    view.resize(900, 420);  // short: the form scrolls
    view.show();
    QApplication::setActiveWindow(&view);
    QCoreApplication::processEvents();
    r.sent.clear();  // the catalogue asked for on appearance
    QScrollArea* pane = view.formPane();
    QScrollBar* bar = pane->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    struct Control {
        const char* name;
        QWidget* widget;
        Action turned;  // what one notch down sends once it has the focus
    };
    const Control controls[] = {
        {"Size menu", view.dimensionsSection()->presetMenu(), G::PresetSelected{DimensionPreset::landscape16x9}},
        {"Quality slider", view.moreOptions()->qualitySection()->slider(), G::StepsChanged{8}},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        bar->setValue(0);
        pane->ensureWidgetVisible(c.widget);
        const State before = r.state();
        const int scrolled = bar->value();
        ASSERT_LT(scrolled, bar->maximum());
        test::turnWheel(*c.widget, -1);
        EXPECT_GT(bar->value(), scrolled);  // the pane moved on
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(r.state(), before);
        EXPECT_FALSE(c.widget->hasFocus());  // the wheel gives no focus either

        c.widget->setFocus(Qt::MouseFocusReason);
        pane->ensureWidgetVisible(c.widget);
        const int focused = bar->value();
        test::turnWheel(*c.widget, -1);
        EXPECT_EQ(bar->value(), focused);
        EXPECT_EQ(r.sent, (Actions{c.turned}));
        r.sent.clear();
        c.widget->clearFocus();
    }
    EXPECT_EQ(r.state().selectedPreset, DimensionPreset::landscape16x9);
    EXPECT_EQ(r.state().steps, 8);
}

/// The form as a user sees it with "More options" open.
State formState(ModelVariant model) {
    State state;
    state.prompt = "A lighthouse on a cliff at dawn, soft mist over the sea";
    state.showAdvancedSettings = true;
    state.promptEnhancementEnabled = true;
    state.enhancePrompt = true;
    state.selectedPreset = DimensionPreset::custom;
    state.width = 1152;
    state.height = 640;
    state.seed = "1234567890";
    LoRAEntry ink{.id = "ink",
                  .name = "Ink Wash",
                  .description = "Soft ink washes on rice paper, loose brushwork.",
                  .category = "artistic",
                  .filename = "ink.safetensors",
                  .triggerWord = "inkwash"};
    state.availableLoras = {ink};
    state.loraCategories = {{"artistic", "Artistic Styles"}};
    state.selectedLora = ink;
    state.selectedModel = model;
    if (model.isBase()) {
        state.steps = 50;
        state.guidanceScale = 4.0f;
    }
    return state;
}

TEST(GenerationFormViewTest, Screenshots) {
    for (ModelVariant model : {ModelVariant::quantized8bit, ModelVariant::baseQuantized8bit}) {
        SCOPED_TRACE(model.rawValue());
        Recorded r(formState(model));
        GenerationView view(r.view());
        view.resize(900, 1320);
        const QString name =
            model.isBase() ? QStringLiteral("form_base_more_options") : QStringLiteral("form_turbo_more_options");
        const QString path = test::saveScreenshot(view, QStringLiteral("generation_view2"), name);
        EXPECT_EQ(QImage(path).size(), view.size());
        EXPECT_EQ(r.sent, (Actions{G::LoadLoraCatalog{}}));  // nothing but the catalogue on appearance

        if (!model.isBase()) {
            // The style menu and its category, the chosen style checked.
            QMenu* menu = view.styleSection()->styleMenu();
            menu->popup(QPoint(0, 0));
            test::saveScreenshot(*menu, QStringLiteral("generation_view2"), QStringLiteral("style_menu"));
            QMenu* category = menu->actions().at(2)->menu();
            ASSERT_NE(category, nullptr);
            category->popup(QPoint(0, 0));
            test::saveScreenshot(*category, QStringLiteral("generation_view2"), QStringLiteral("style_menu_category"));
            category->hide();
            menu->hide();
        }
    }
}

}  // namespace
}  // namespace quorvane
