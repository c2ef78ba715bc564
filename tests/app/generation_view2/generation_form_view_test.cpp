// The new sections inside the generation view: which are shown for each model
// family and prompt-enhancement setting, the "More options" header, and
// screenshots of the whole form for a Turbo and a base model.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/generation_view/enhancement_detail_section.h"
#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/prompt_strength_section.h"
#include "app/ui/components/generation_view/style_section.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"
#include "tests/app/support/screenshot.h"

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
    LoRAEntry ink{.id = "ink", .name = "Ink Wash", .description = "Soft ink washes on rice paper, loose brushwork.",
                  .category = "artistic", .filename = "ink.safetensors", .triggerWord = "inkwash"};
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
        const QString name = model.isBase() ? QStringLiteral("form_base_more_options") : QStringLiteral("form_turbo_more_options");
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
