// The style section: the menu built from the catalogue in the state, choices
// marked by id, description and trigger-word tip, "Clear", and the gear, which
// the root feature answers by showing the settings' Advanced tab.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/features/app_feature/app_feature.h"
#include "app/ui/components/generation_view/style_section.h"
#include "app/ui/look/line_limited_label.h"
#include "kit/store/main_queue.h"
#include "kit/store/store.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/recording_store.h"

namespace quorvane {
namespace {

using G = GenerationFeature;
using State = G::State;
using Action = G::Action;
using Recorded = test::RecordingStore<GenerationFeature>;
using Actions = std::vector<Action>;

// Builds an entry with no description, trigger word or scale of its own; tests that need them set
// them on the result. Designated initializers must keep the order in which the struct declares its
// fields.
LoRAEntry style(std::string id, std::string name, std::string category) {
    return LoRAEntry{.id = std::move(id), .name = std::move(name), .category = std::move(category),
                     .filename = "style.safetensors"};
}

const LoRACategory first{"first", "First Things"};
// The ampersand is deliberate test data: Qt menus read a single "&" as a shortcut marker, so the
// menu text has to carry "&&" for it to show.
const LoRACategory second{"second", "Inks & Washes"};

// The returned section works on the store in r, so callers declare it after r and it is destroyed
// first.
std::unique_ptr<StyleSection> shown(Recorded& r) {
    auto section = std::make_unique<StyleSection>(r.view());
    section->resize(368, section->sizeHint().height());
    section->show();
    QCoreApplication::processEvents();
    return section;
}

// A null pointer counts as not visible. Asking relative to the window tells whether the widget
// itself or a parent is hidden, whether or not the window is on screen.
bool visible(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

/// The menu as lines: "---" for a divider, "Title > a, b" for a submenu, "✓" after
/// an item that carries the check mark.
std::vector<std::string> lines(const QMenu& menu) {
    auto item = [](const QAction* action) {
        // Undoes the doubling for Qt, so the expected lines can be written as a user reads them.
        std::string text = action->text().replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString();
        // The choice is marked by an icon with this name and not by the action's checked state, so
        // the icon's name is what has to be tested.
        return action->icon().name() == QStringLiteral("checkmark") ? text + " ✓" : text;
    };
    std::vector<std::string> result;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            result.push_back("---");
        } else if (const QMenu* submenu = action->menu()) {
            std::string line = item(action) + " >";
            // Inner items are joined by single spaces and a mark belongs to the name before it:
            // Bravo followed by a chosen Alpha gives "Inks & Washes > Bravo Alpha ✓".
            for (const QAction* inner : submenu->actions()) line += " " + item(inner);
            result.push_back(line);
        } else {
            result.push_back(item(action));
        }
    }
    return result;
}

// Searches depth first and returns the first match, or null if neither the menu nor its submenus
// hold the text. It compares the raw action text, so a name with an ampersand must be passed as
// the menu stores it.
QAction* itemNamed(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) return action;
        if (action->menu()) {
            if (QAction* inner = itemNamed(*action->menu(), text)) return inner;
        }
    }
    return nullptr;
}

TEST(StyleSectionTest, MenuFromTheCatalogue) {
    struct Case {
        const char* name;
        std::vector<LoRAEntry> styles;
        std::vector<LoRACategory> categories;
        // Kept apart from the styles, so a case can choose an entry whose copy in the catalogue
        // has another name.
        std::optional<LoRAEntry> selected;
        std::vector<std::string> menu;
        const char* label;
    };
    // A category gets a submenu only if an entry carries exactly its id, and the entries keep
    // catalogue order: Bravo stays before Alpha. The second divider depends on the catalogue, not
    // on the submenus: one entry that no category claims still gives two dividers in a row, while
    // an empty catalogue gives one. With Xray chosen from an unknown category nothing is marked,
    // not even "None", yet the label says "Xray".
    const std::vector<Case> cases = {
        {"empty catalogue",
         {},
         {first, second},
         std::nullopt,
         {"None (Original look) ✓", "---", "Add Style from File..."},
         "None"},
        {"no entry in any category",
         {style("a", "Alpha", "elsewhere")},
         {first, second},
         std::nullopt,
         {"None (Original look) ✓", "---", "---", "Add Style from File..."},
         "None"},
        {"only the second category holds entries",
         {style("b", "Bravo", "second"), style("x", "Xray", "nowhere"), style("a", "Alpha", "second")},
         {first, second},
         style("a", "Alpha", "second"),
         {"None (Original look)", "---", "Inks & Washes > Bravo Alpha ✓", "---", "Add Style from File..."},
         "Alpha"},
        {"chosen entry of an unknown category",
         {style("x", "Xray", "nowhere"), style("b", "Bravo", "second")},
         {first, second},
         style("x", "Xray", "nowhere"),
         {"None (Original look)", "---", "Inks & Washes > Bravo", "---", "Add Style from File..."},
         "Xray"},
        {"marked by id, labelled from the chosen copy",
         {style("a", "Alpha (renamed)", "first")},
         {first},
         style("a", "Alpha", "first"),
         {"None (Original look)", "---", "First Things > Alpha (renamed) ✓", "---", "Add Style from File..."},
         "Alpha"},
        {"category case matters",
         {style("a", "Alpha", "First")},
         {first},
         std::nullopt,
         {"None (Original look) ✓", "---", "---", "Add Style from File..."},
         "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.availableLoras = c.styles;
        state.loraCategories = c.categories;
        state.selectedLora = c.selected;
        Recorded r(state);
        // The state is complete before the section exists, so these cases cover the first build of
        // the menu; rebuilding after a change is covered by
        // ChoosingClearingAndAddingSendTheirActions.
        auto section = shown(r);
        EXPECT_EQ(lines(*section->styleMenu()), c.menu);
        EXPECT_EQ(section->menuLabel()->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(visible(section->clearButton()), c.selected.has_value());
        // The button must open the very menu object that was just compared, not a copy.
        EXPECT_EQ(section->menuButton()->menu(), section->styleMenu());
    }
}

TEST(StyleSectionTest, DescriptionAndTriggerWordTip) {
    struct Case {
        const char* name;
        // Absent and empty are different for the description: an empty one still shows its row, an
        // absent one does not. For the trigger word both leave out the tip.
        std::optional<std::string> description;
        std::optional<std::string> triggerWord;
        bool descriptionRow;
        const char* tip;  // null: no tip row
    };
    const std::vector<Case> cases = {
        {"both", "Soft ink washes on rice paper.", "inkwash", true, "Tip: Include \"inkwash\" in your prompt"},
        {"empty trigger word", "Soft ink washes.", "", true, nullptr},
        {"empty description", "", std::nullopt, true, nullptr},
        {"neither", std::nullopt, std::nullopt, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoRAEntry entry = style("ink", "Ink Wash", "first");
        entry.description = c.description;
        entry.triggerWord = c.triggerWord;
        State state;
        state.availableLoras = {entry};
        state.loraCategories = {first};
        state.selectedLora = entry;
        Recorded r(state);
        auto section = shown(r);
        EXPECT_EQ(visible(section->descriptionText()), c.descriptionRow);
        if (c.description) { EXPECT_EQ(section->descriptionText()->text().toStdString(), *c.description); }
        EXPECT_EQ(visible(section->tipRow()), c.tip != nullptr);
        if (c.tip) { EXPECT_EQ(section->tipText()->text(), QString::fromUtf8(c.tip)); }
    }
}

TEST(StyleSectionTest, ChoosingClearingAndAddingSendTheirActions) {
    LoRAEntry ink = style("ink", "Ink Wash", "second");
    // A scale other than 1.0 makes the effect visible: choosing the style takes over 0.8, and
    // clearing it puts 1.0 back.
    ink.defaultScale = 0.8f;
    ink.triggerWord = "inkwash";
    State state;
    state.availableLoras = {style("a", "Alpha", "first"), ink};
    state.loraCategories = {first, second};
    Recorded r(state);
    auto section = shown(r);
    EXPECT_FALSE(visible(section->clearButton()));
    EXPECT_FALSE(visible(section->tipRow()));

    itemNamed(*section->styleMenu(), QStringLiteral("Ink Wash"))->trigger();
    // The whole entry travels in the action, trigger word and scale included, not just its id.
    EXPECT_EQ(r.sent, (Actions{G::LoraSelected{ink}}));
    EXPECT_EQ(r.state().loraScale, 0.8f);
    EXPECT_EQ(section->menuLabel()->text(), QStringLiteral("Ink Wash"));
    EXPECT_TRUE(visible(section->clearButton()));
    EXPECT_TRUE(visible(section->tipRow()));
    // Index 3 follows from the lines before it: "None (Original look)", the divider, then "First
    // Things > Alpha". The menu is asked for again because a new one replaces it when the choice
    // changes.
    EXPECT_EQ(lines(*section->styleMenu())[3], "Inks & Washes > Ink Wash ✓");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the replaced menu goes

    r.sent.clear();
    QTest::mouseClick(section->clearButton(), Qt::LeftButton);
    // The Clear button and the menu's "None" item send different actions, ClearLora and
    // LoraSelected with no entry; both leave no style chosen.
    EXPECT_EQ(r.sent, (Actions{G::ClearLora{}}));
    EXPECT_EQ(section->menuLabel()->text(), QStringLiteral("None"));
    EXPECT_FALSE(visible(section->clearButton()));
    EXPECT_EQ(r.state().loraScale, 1.0f);

    r.send(G::LoraSelected{ink});
    itemNamed(*section->styleMenu(), QStringLiteral("None (Original look)"))->trigger();
    EXPECT_EQ(r.sent, (Actions{G::LoraSelected{std::nullopt}}));
    EXPECT_FALSE(r.state().selectedLora);

    // The test file panel answers "cancelled": nothing follows.
    r.sent.clear();
    itemNamed(*section->styleMenu(), QStringLiteral("Add Style from File..."))->trigger();
    // Waits for the file panel's effect to end, then runs what it may have queued. Without that
    // last run, an action sent after the cancelled choice would go unnoticed by the comparison
    // below.
    ASSERT_TRUE(r.queue.runUntil([&] { return r.store.runningEffectCount() == 0; }, std::chrono::seconds(5)));
    r.queue.runPending();
    EXPECT_EQ(r.sent, (Actions{G::AddStyleFromFileTapped{}}));
    EXPECT_EQ(section->gearButton()->toolTip(), QStringLiteral("Manage Styles"));
}

TEST(StyleSectionTest, TheGearShowsTheSettingsAdvancedTab) {
    // Declared first because the store runs its work through this queue's executor, so the queue
    // has to outlive it.
    kit::store::MainQueue queue;
    // Uses the whole application's reducer and not the recording store: the gear's effect lies
    // outside the generation state, so the generation feature alone could not show it.
    kit::store::Store<AppFeature::State, AppFeature::Action> root(
        AppFeature::State{}, [feature = AppFeature{}](AppFeature::State& state, const AppFeature::Action& action) {
            return feature.reduce(state, action);
        },
        queue.executor());
    // Narrows the root store to what the section expects: reads go to the generation part of the
    // state, and each action is wrapped as AppFeature::Generation on its way up, which is how the
    // root gets to see the gear's action.
    GenerationViewStore store = root.view().scope<State, Action>(
        [](const AppFeature::State& state) { return &state.generation; },
        [](Action action) { return AppFeature::Action(AppFeature::Generation{std::move(action)}); });
    StyleSection section(store);
    section.show();
    // A copy, not a reference: it has to keep the old values for the comparison after the click.
    const State before = root.state().generation;

    QTest::mouseClick(section.gearButton(), Qt::LeftButton);
    EXPECT_EQ(root.state().selectedPanel, AppFeature::Panel::settings);
    // The tab called Advanced in the test's name is the enumerator models.
    EXPECT_EQ(root.state().settings.selectedTab, SettingsFeature::SettingsTab::models);
    EXPECT_EQ(root.state().generation, before);
}

}  // namespace
}  // namespace quorvane
