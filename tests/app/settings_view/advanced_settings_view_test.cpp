// The Advanced tab: machine figures, the style list and its editor and alerts,
// prompt enhancement and the developer options.

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/ui/components/settings_view/advanced_settings_view.h"
#include "app/ui/components/settings_view/lora_edit_sheet.h"
#include "app/ui/components/settings_view/lora_row_view.h"
#include "tests/app/settings_view/settings_view_harness.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane::test {
namespace {

// Drives the Advanced tab through its widgets and checks both directions: clicks and keys must
// send the right actions, and state changes must show in the list, the edit sheet and the alerts.
// The tests build the view over a harness whose store holds the state; h.send changes that state
// from outside, while h.sent records what the view itself sends. Showing the tab without a
// catalogue sends a load, so a test that compares h.sent whole either starts with a held catalogue
// or clears the record first.
LoRAEntry hubStyle() {
    return {.id = "user-watercolor",
            .name = "Watercolor",
            .category = "artistic",
            .huggingFaceId = "user/watercolor",
            .filename = "wc.safetensors"};
}

// The imported counterpart of hubStyle: it has a local file and a hash but no repository. The
// editing test relies on these exact values coming back after a save.
LoRAEntry localStyle() {
    return LoRAEntry::local("ink", "Ink Wash", "ink-wash.safetensors", "abc123", std::nullopt, "my-styles", 0.9f,
                            std::nullopt);
}

// Always puts a catalogue in the state, even for an empty list. withStyles({}) therefore means
// "loaded, no styles", while a plain State() means "nothing loaded", and the view treats the two
// differently.
State withStyles(std::vector<LoRAEntry> loras) {
    State s;
    LoRACatalog catalog;
    catalog.loras = std::move(loras);
    s.loraCatalog = catalog;
    return s;
}

// The tab in a 600 by 900 window together with its harness. By default it is shown at once, so a
// state without a catalogue has already sent LoadLoRACatalog when the constructor returns.
struct Advanced : SettingsScreen<AdvancedSettingsView> {
    /// `show` false keeps the tab out of view, so its coming into view sends nothing yet.
    explicit Advanced(State initial = State(), std::uint64_t memory = sixteenGiB, bool show = true)
        : SettingsScreen(std::move(initial), {600, 900}) {
        // The base has built the harness by now, and the figure is in place before the view is
        // shown.
        h.memory = memory;
        if (show) view.show();
    }

    /// The shown rows in their list order.
    std::vector<LoRARowView*> rows() const {
        // Collects the rows afresh on each call, so the pointers are good only until the next
        // catalogue change, which may replace or remove rows.
        std::vector<LoRARowView*> shown;
        for (auto* row : view.findChildren<LoRARowView*>())
            if (shows(row)) shown.push_back(row);
        // findChildren does not promise the order on screen, so the rows are sorted by their index
        // in the layout. This needs the shown rows to share one parent, since indexes from
        // different layouts could not be compared.
        std::sort(shown.begin(), shown.end(), [](const LoRARowView* a, const LoRARowView* b) {
            return a->parentWidget()->layout()->indexOf(a) < b->parentWidget()->layout()->indexOf(b);
        });
        return shown;
    }
    // Takes the first tool button found in the view; another one placed before it would be clicked
    // instead.
    void openDeveloperOptions() const { view.findChild<QToolButton*>()->click(); }
};

TEST(AdvancedSettingsView, MemoryAndRecommendedQuality) {
    // The quality changes somewhere above 24 GB and no later than 32 GB. The last row is 16.5 GiB
    // and must read "16 GB RAM", not 17. The ull suffix matters because 32 << 30 does not fit in
    // an int.
    const struct {
        std::uint64_t memory;
        const char* ram;
        const char* quality;
    } cases[] = {{32ull << 30, "32 GB RAM", "High Quality"},
                 {24ull << 30, "24 GB RAM", "Optimized"},
                 {(16ull << 30) + (512ull << 20), "16 GB RAM", "Optimized"}};
    for (const auto& c : cases) {
        Advanced a(withStyles({}), c.memory);
        EXPECT_EQ(a.child<QLabel>("memory")->text(), QString::fromUtf8(c.ram));
        EXPECT_EQ(a.child<QLabel>("modelQuality")->text(), QString::fromUtf8(c.quality));
    }
}

// Walks through the forms of the style list: no catalogue, an empty one, loading, filled, and a
// catalogue file that could not be read.
TEST(AdvancedSettingsView, StyleListForms) {
    {
        Advanced a(State(), sixteenGiB, false);  // no catalogue, not loading (showing would load one)
        EXPECT_TRUE(a.shows(a.child("noStyles")));
        EXPECT_TRUE(a.shows(a.child("styleButtons")));
        EXPECT_NE(a.button("Add LoRA"), nullptr);
        EXPECT_NE(a.button("Import"), nullptr);
        EXPECT_TRUE(a.shows(a.child("hubLink")));
        EXPECT_TRUE(a.shows(a.child("toolLink")));
    }
    {
        // An empty catalogue must not bring up the "noStyles" widget, which belongs to the state
        // without a catalogue.
        Advanced a(withStyles({}));  // a catalogue without styles: only the buttons
        EXPECT_FALSE(a.shows(a.child("noStyles")));
        EXPECT_TRUE(a.rows().empty());
        EXPECT_TRUE(a.shows(a.child("styleButtons")));
    }
    {
        State s = withStyles({hubStyle()});
        s.isLoadingCatalog = true;  // loading wins, even with a catalogue held
        Advanced a(s);
        EXPECT_TRUE(a.shows(a.child("stylesLoading")));
        EXPECT_FALSE(a.shows(a.child("styleButtons")));
        EXPECT_TRUE(a.rows().empty());
        // The links do not depend on the catalogue, so they stay in view while it loads.
        EXPECT_TRUE(a.shows(a.child("hubLink")));
    }
    {
        Advanced a(withStyles({hubStyle(), localStyle()}));
        ASSERT_EQ(a.rows().size(), 2u);
        EXPECT_EQ(a.rows()[0]->lora().id, "user-watercolor");  // stored order
        EXPECT_EQ(a.rows()[1]->lora().id, "ink");
        EXPECT_FALSE(a.shows(a.child("catalogProblem")));
    }
    {
        State s = withStyles({});  // an unreadable file lists nothing, and says why
        s.catalogProblem = "The styles file \"/data/lora-catalog.json\" could not be read (malformed JSON).";
        Advanced a(s);
        EXPECT_TRUE(a.shows(a.child("catalogProblem")));
        EXPECT_EQ(qobject_cast<QLabel*>(a.child("catalogProblem"))->text(),
                  QString::fromStdString(*s.catalogProblem));
        // Sends the saved catalogue to the store as if a save had finished; the problem text has
        // to go with the state it described.
        a.h.send(F::LoRASaved{LoRACatalog::empty()});  // a later catalogue without a problem hides it
        EXPECT_FALSE(a.shows(a.child("catalogProblem")));
    }
}

// Rows are matched to styles by what they show and not by position, so a removal that shifts later
// rows must not rebuild them.
TEST(AdvancedSettingsView, AChangeRemakesOnlyTheRowsOfChangedStyles) {
    std::vector<LoRAEntry> styles;
    for (int i = 0; i < 40; ++i) {
        LoRAEntry style = hubStyle();
        style.id = "style-" + std::to_string(i);
        style.name = "Style " + std::to_string(i);
        styles.push_back(style);
    }
    Advanced a(withStyles(styles));
    // Kept only to compare addresses later; the removed and replaced rows must not be read through
    // these pointers.
    const auto before = a.rows();
    ASSERT_EQ(before.size(), 40u);
    styles.erase(styles.begin() + 5);
    // The erase has already moved the list up, so index 10 is the former "style-11". Of the 39
    // rows left, 38 must be the old widgets and one a new one.
    styles[10].name = "Renamed";
    a.h.send(F::LoRASaved{withStyles(styles).loraCatalog.value()});
    const auto after = a.rows();
    ASSERT_EQ(after.size(), 39u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // A kept row must also show the right style at its new place, not merely survive.
        EXPECT_EQ(after[i]->lora(), styles[i]) << i;
        const bool kept = std::find(before.begin(), before.end(), after[i]) != before.end();
        EXPECT_EQ(kept, i != 10) << i;  // only the renamed style's row is new
    }
}

// What decides is whether a catalogue is held, not whether it has styles: the empty one in held is
// enough to prevent a load.
TEST(AdvancedSettingsView, ComingIntoViewLoadsTheCatalogueOnlyWhenNoneIsHeld) {
    Advanced held(withStyles({}));
    EXPECT_EQ(held.h.count<F::LoadLoRACatalog>(), 0);
    Advanced none;
    EXPECT_EQ(none.h.count<F::LoadLoRACatalog>(), 1);
    none.view.hide();
    none.view.show();  // back again while the first load runs: asked again
    EXPECT_EQ(none.h.count<F::LoadLoRACatalog>(), 2);
}

TEST(AdvancedSettingsView, LinksOpenTheirAddressesAndAnUnsetOneIsNotShown) {
    Advanced a;
    QTest::mouseClick(a.child<QPushButton>("hubLink"), Qt::LeftButton);
    QTest::mouseClick(a.child<QPushButton>("toolLink"), Qt::LeftButton);
    // The harness records the addresses, and the vector comparison also fixes their order and that
    // each click opened its link once.
    EXPECT_EQ(a.h.opened, (std::vector<QUrl>{QUrl("https://hub.example/styles"), QUrl("https://maker.example/tool")}));

    // Built by hand because the address has to be cleared before the view is constructed, and
    // Advanced leaves no room for that.
    SettingsHarness h;
    SettingsViewEnvironment environment = h.environment();
    environment.styleToolAddress.clear();
    AdvancedSettingsView view(h.view(), environment);
    EXPECT_NE(view.findChild<QPushButton*>(QStringLiteral("hubLink")), nullptr);
    // The button for an unset address is not created at all, so the lookup finds nothing, not a
    // hidden widget.
    EXPECT_EQ(view.findChild<QPushButton*>(QStringLiteral("toolLink")), nullptr);
}

// Each edit sends the field's full text, never the single character, so the state can simply take
// over the value.
TEST(AdvancedSettingsView, EachKeystrokeInAControlNetworkFieldSendsTheWholeText) {
    Advanced a;
    a.openDeveloperOptions();
    auto* field = a.child<QLineEdit>("controlNetRepo8bit");
    EXPECT_EQ(field->text().toStdString(), State().controlNetRepo8bit);
    field->selectAll();
    // Drops the load that showing the tab without a catalogue has sent, leaving only the
    // keystrokes.
    a.h.sent.clear();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, "abc");
    // Backspace on the selected text gives the empty string first, then each key adds one
    // character. That the text grows in order also shows that the state coming back does not
    // disturb the cursor or the typing.
    EXPECT_EQ(a.h.sent, (std::vector<Action>{F::ControlNetRepo8bitChanged{""}, F::ControlNetRepo8bitChanged{"a"},
                                             F::ControlNetRepo8bitChanged{"ab"}, F::ControlNetRepo8bitChanged{"abc"}}));
    EXPECT_EQ(field->text(), QStringLiteral("abc"));

    const struct {
        const char* name;
        Action expected;
    } others[] = {{"controlNetFile8bit", F::ControlNetFile8bitChanged{"x"}},
                  {"controlNetRepoFull", F::ControlNetRepoFullChanged{"x"}},
                  {"controlNetFileFull", F::ControlNetFileFullChanged{"x"}}};
    for (const auto& o : others) {
        auto* f = a.child<QLineEdit>(o.name);
        // With the old text selected, typing "x" replaces it in one edit, so exactly one action is
        // expected and no empty text in between.
        f->selectAll();
        a.h.sent.clear();
        QTest::keyClicks(f, "x");
        EXPECT_EQ(a.h.sent, std::vector<Action>{o.expected}) << o.name;
    }

    a.h.sent.clear();
    a.button("Reset ControlNet to Defaults")->click();
    EXPECT_EQ(a.h.sent, std::vector<Action>{F::ResetControlNetDefaults{}});
    // The field was edited to "abc" above, so finding the default here shows that a reset in the
    // state reaches the open field.
    EXPECT_EQ(field->text().toStdString(), State().controlNetRepo8bit);
}

// The steps are 512 MB wide between 512 and 8192, and the button that would leave the range is
// disabled at either end.
TEST(AdvancedSettingsView, GpuCacheStepperStaysInItsRange) {
    State s = withStyles({});
    // Starts at the upper end, so up is disabled from the beginning and one step down gives 8192 -
    // 512 = 7680.
    s.gpuCacheLimit = 8192;
    Advanced a(s);
    a.openDeveloperOptions();
    EXPECT_EQ(a.child<QLabel>("gpuCache")->text(), QStringLiteral("8192 MB"));
    auto* up = a.child<QPushButton>("stepUp");
    auto* down = a.child<QPushButton>("stepDown");
    EXPECT_FALSE(up->isEnabled());
    down->click();
    EXPECT_EQ(a.h.sent.back(), Action{F::GpuCacheLimitChanged{7680}});
    EXPECT_EQ(a.child<QLabel>("gpuCache")->text(), QStringLiteral("7680 MB"));
    // Jumps to the lower end through the store instead of clicking down repeatedly; the buttons
    // must follow a change from outside as well. One step up then gives 1024.
    a.h.send(F::GpuCacheLimitChanged{512});
    EXPECT_FALSE(down->isEnabled());
    up->click();
    EXPECT_EQ(a.h.sent.back(), Action{F::GpuCacheLimitChanged{1024}});
}

TEST(AdvancedSettingsView, PromptEnhancementToggle) {
    // Holding an empty catalogue keeps the load action out of h.sent, so the toggle's action must
    // be the only one in it.
    Advanced a(withStyles({}));
    auto* toggle = a.view.findChild<QCheckBox*>();
    toggle->click();
    EXPECT_EQ(a.h.sent, std::vector<Action>{F::EnablePromptEnhancementChanged{true}});
    EXPECT_TRUE(toggle->isChecked());
}

// A click on delete only opens a question; the action goes out after the answer.
TEST(AdvancedSettingsView, DeletingAStyleAsksFirst) {
    Advanced a(withStyles({hubStyle(), localStyle()}));
    LoRARowView* row = a.rows()[1];
    QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    EXPECT_TRUE(row->showDeleteConfirmation());
    // Nothing may be sent while the alert is open, or the style would be removed before the user
    // has agreed.
    EXPECT_TRUE(a.h.sent.empty());
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("Are you sure you want to delete \"Ink Wash\"? This cannot be undone."));
    alertButton(*alert, QStringLiteral("Cancel"))->click();  // only closes
    EXPECT_TRUE(a.h.sent.empty());
    EXPECT_FALSE(row->showDeleteConfirmation());

    // Cancel has closed the first alert, so the question must be opened again; this also shows
    // that a cancelled delete can be repeated.
    QTest::mouseClick(row->findChild<QPushButton*>(QStringLiteral("delete")), Qt::LeftButton);
    alertButton(*openAlert(), QStringLiteral("Delete"))->click();
    EXPECT_EQ(a.h.sent, std::vector<Action>{F::RemoveLoRA{"ink"}});
    EXPECT_FALSE(row->showDeleteConfirmation());
}

// Follows the keyboard focus through one list as styles are added and removed. The steps build on
// each other: each starts from the rows and the focus the previous one left.
TEST(AdvancedSettingsView, TheRowsButtonsComeBeforeAddInTabOrderAndAFocusedRowsRemovalKeepsThePlace) {
    LoRAEntry third = hubStyle();
    third.id = "user-sketch";
    third.name = "Sketch";
    Advanced a(withStyles({hubStyle(), localStyle(), third}));
    a.view.activateWindow();
    // focusWidget() reports a widget only while its window is active, so the tests of focus below
    // need the activation first.
    QApplication::setActiveWindow(&a.view);
    // Looks the row up again on each call, so it gives the button now at that index even after a
    // catalogue change.
    auto buttonOf = [&](std::size_t row, const char* name) {
        return a.rows()[row]->findChild<QPushButton*>(QLatin1String(name));
    };
    EXPECT_EQ(buttonOf(1, "delete")->accessibleName(), QStringLiteral("Delete Ink Wash"));

    // Tab walks the rows top to bottom, edit then delete, then reaches "Add LoRA".
    buttonOf(0, "edit")->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walked;
    // Records the focus before pressing Tab. Six rounds record the six row buttons, and the sixth
    // Tab moves on to "Add LoRA".
    for (int i = 0; i < 6; ++i) {
        walked.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const std::vector<QWidget*> expected = {buttonOf(0, "edit"), buttonOf(0, "delete"), buttonOf(1, "edit"),
                                            buttonOf(1, "delete"), buttonOf(2, "edit"), buttonOf(2, "delete")};
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(QApplication::focusWidget(), a.button("Add LoRA"));

    // A style added above the focused one: the focus stays with its style.
    LoRAEntry added = hubStyle();
    added.id = "user-added";
    added.name = "Added";
    buttonOf(1, "delete")->setFocus(Qt::TabFocusReason);
    // The new style takes index 0 and pushes "ink" from 1 to 2; the focus must move with "ink" and
    // not stay at index 1.
    a.h.send(F::LoRASaved{withStyles({added, hubStyle(), localStyle(), third}).loraCatalog.value()});
    EXPECT_EQ(QApplication::focusWidget(), buttonOf(2, "delete"));
    EXPECT_EQ(a.rows()[2]->lora().id, "ink");
    // Restores the list of three, which the removals below start from.
    a.h.send(F::LoRASaved{withStyles({hubStyle(), localStyle(), third}).loraCatalog.value()});

    // The middle row removed while its delete button has the focus: the row that
    // moves up takes it; the last row removed: the new last row; none left: "Add LoRA".
    buttonOf(1, "delete")->setFocus(Qt::TabFocusReason);
    // Removes "ink" from the middle, so "user-sketch" moves up to index 1 and its delete button
    // takes the focus. The same kind of button is kept, delete for delete.
    a.h.send(F::LoRASaved{withStyles({hubStyle(), third}).loraCatalog.value()});
    ASSERT_EQ(a.rows().size(), 2u);
    EXPECT_EQ(QApplication::focusWidget(), buttonOf(1, "delete"));
    EXPECT_EQ(a.rows()[1]->lora().id, "user-sketch");
    // Now the focused row was the last, with nothing below to move up, so the focus goes back to
    // the row at index 0.
    a.h.send(F::LoRASaved{withStyles({hubStyle()}).loraCatalog.value()});
    EXPECT_EQ(QApplication::focusWidget(), buttonOf(0, "delete"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // the order holds for the new rows too
    EXPECT_EQ(QApplication::focusWidget(), a.button("Add LoRA"));
    buttonOf(0, "edit")->setFocus(Qt::TabFocusReason);
    // With no row left the focus goes to "Add LoRA", so keyboard users do not lose their place in
    // the tab.
    a.h.send(F::LoRASaved{withStyles({}).loraCatalog.value()});
    EXPECT_EQ(QApplication::focusWidget(), a.button("Add LoRA"));
}

// The form does not offer the path and hash for editing, so the sheet has to carry them over from
// the entry it was opened with.
TEST(AdvancedSettingsView, EditingALocalStyleKeepsItsFile) {
    Advanced a(withStyles({localStyle()}));
    QTest::mouseClick(a.rows()[0]->findChild<QPushButton*>(QStringLiteral("edit")), Qt::LeftButton);
    EXPECT_EQ(a.h.sent, std::vector<Action>{F::EditLoRA{localStyle()}});
    LoRAEditSheet* sheet = a.view.editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // An imported style has no repository to name: its file is shown instead, and Save is ready.
    EXPECT_FALSE(sheet->findChild<QLineEdit*>(QStringLiteral("huggingFaceId"))->isVisibleTo(sheet));
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("localFile"))->text(), QStringLiteral("ink-wash.safetensors"));
    // The Save button is found by its text among the sheet's buttons.
    QPushButton* save = nullptr;
    for (auto* b : sheet->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Save")) save = b;
    ASSERT_TRUE(save->isEnabled());
    QTest::keyClicks(sheet->findChild<QLineEdit*>(QStringLiteral("triggerWord")), "inkwash");
    // Removes the EditLoRA action that opened the sheet, so that what follows comes from Save
    // alone.
    a.h.sent.clear();
    save->click();
    ASSERT_EQ(a.h.sent.size(), 1u);
    // Copied out of the record, so the checks below do not depend on h.sent staying unchanged.
    const LoRAEntry saved = std::get<F::SaveLoRA>(a.h.sent[0]).entry;
    EXPECT_EQ(saved.id, "ink");
    EXPECT_EQ(saved.localPath, "ink-wash.safetensors");
    EXPECT_EQ(saved.fileHash, "abc123");
    // Must be an empty optional and not an empty string, although the sheet has a hidden field for
    // it.
    EXPECT_EQ(saved.huggingFaceId, std::nullopt);
    EXPECT_EQ(saved.triggerWord, "inkwash");
    EXPECT_EQ(a.view.editSheet(), nullptr);  // saving closed it, and sent nothing more
    EXPECT_FALSE(sheet->isVisible());
    // Saving also closes the sheet, and that close must not be reported as a cancel.
    EXPECT_EQ(a.h.count<F::CancelLoRAEdit>(), 0);
}

// The sheet is tied to an entry's id: the same id keeps the open sheet, another id replaces it.
TEST(AdvancedSettingsView, TheEditSheetBelongsToOneEntry) {
    Advanced a(withStyles({hubStyle(), localStyle()}));
    a.h.send(F::EditLoRA{hubStyle()});
    // A QPointer turns null when its widget is deleted, so the old sheet can be asked about later
    // whether it was deleted or only hidden.
    QPointer<LoRAEditSheet> first = a.view.editSheet();
    ASSERT_NE(first, nullptr);
    // Only the name differs. Rebuilding the sheet for it would throw away what the user has typed.
    LoRAEntry renamed = hubStyle();
    renamed.name = "Renamed elsewhere";
    a.h.send(F::EditLoRA{renamed});  // the same entry: the open sheet stays as it is
    EXPECT_EQ(a.view.editSheet(), first);
    a.h.send(F::EditLoRA{localStyle()});  // another entry: a sheet of its own
    ASSERT_NE(a.view.editSheet(), nullptr);
    EXPECT_NE(a.view.editSheet(), first);
    EXPECT_EQ(a.view.editSheet()->lora()->id, "ink");
    // Either outcome will do: the old sheet is gone already or merely no longer visible.
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_EQ(a.h.count<F::CancelLoRAEdit>(), 0);  // replacing a sheet is not the user closing it
}

// The Cancel button, the Escape key and closing the window must all end in the same single action,
// however the sheet closes internally.
TEST(AdvancedSettingsView, ClosingTheAddSheetAnyWaySendsOneCancel) {
    for (const char* how : {"Cancel", "Esc", "close"}) {
        SCOPED_TRACE(how);
        Advanced a(withStyles({}));
        a.button("Add LoRA")->click();
        LoRAEditSheet* sheet = a.view.editSheet();
        ASSERT_NE(sheet, nullptr);
        // A sheet without an entry is one for adding; editing passes the entry in.
        EXPECT_FALSE(sheet->lora().has_value());
        // Drops the action that opened the sheet, so the comparison below sees only the close.
        a.h.sent.clear();
        if (std::string(how) == "Cancel") {
            for (auto* b : sheet->findChildren<QPushButton*>())
                if (b->text() == QStringLiteral("Cancel")) b->click();
        } else if (std::string(how) == "Esc") {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            sheet->close();
        }
        EXPECT_EQ(a.h.sent, std::vector<Action>{F::CancelLoRAEdit{}});
        EXPECT_FALSE(a.h.store.state().showAddLoRASheet);
        EXPECT_EQ(a.view.editSheet(), nullptr);
    }
}

TEST(AdvancedSettingsView, ErrorAlertsShowTheTextAndAnyCloseDismissesThemOnce) {
    // Holds pointers to members, so both alerts go through the same steps: alert is the view's
    // getter for the open box, field the state's text that keeps it open.
    struct Case {
        const char* name;
        Action failure;
        QString title;
        QString text;
        Action dismiss;
        QMessageBox* (AdvancedSettingsView::*alert)() const;
        std::optional<std::string> State::*field;
    };
    const Case cases[] = {
        {"import", F::ImportLoRACompleted{kit::Result<std::vector<LoRAEntry>>(
                       kit::Failure::of(F::ImportError::noEntriesFound()))},
         QStringLiteral("Import Failed"), QStringLiteral("No valid LoRA entries found in the file."),
         F::DismissImportError{}, &AdvancedSettingsView::importErrorAlert, &State::importError},
        {"save", F::LoRASaveFailed{"Failed to save catalog: Not a directory"}, QStringLiteral("Styles Not Saved"),
         QStringLiteral("Failed to save catalog: Not a directory"), F::DismissLoRASaveError{},
         &AdvancedSettingsView::saveErrorAlert, &State::loraSaveError},
    };
    for (const Case& c : cases) {
        // Each alert is closed once with its button and once with Escape, each time in a new view.
        for (bool escape : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (escape ? ", Esc" : ", OK"));
            Advanced a(withStyles({}));
            // A failure sent this way goes to the store and is not recorded in h.sent, which is
            // why the dismissal alone is expected there.
            a.h.send(c.failure);
            // The outer parentheses are needed because a call binds tighter than the member
            // pointer operator.
            QMessageBox* alert = (a.view.*c.alert)();
            ASSERT_NE(alert, nullptr);
            EXPECT_TRUE(alert->isVisible());
            EXPECT_EQ(alert->windowTitle(), c.title);
            EXPECT_EQ(alert->informativeText(), c.text);
            if (escape) {
                QTest::keyClick(alert, Qt::Key_Escape);
            } else {
                alertButton(*alert, QStringLiteral("OK"))->click();
            }
            // An exact comparison, so a dismissal sent twice, once by the button and once by the
            // closing box, would fail.
            EXPECT_EQ(a.h.sent, std::vector<Action>{c.dismiss});
            EXPECT_EQ(a.h.store.state().*c.field, std::nullopt);
            EXPECT_EQ((a.view.*c.alert)(), nullptr);
        }
    }
}

// Saves pictures for looking at and expects nothing of their content.
TEST(AdvancedSettingsView, Screenshots) {
    // The three styles cover the forms a row can take: with a repository, with a local file, and
    // "bare" with neither.
    Advanced a(withStyles(
        {hubStyle(), localStyle(),
         LoRAEntry{.id = "bare", .name = "Bare Style", .category = "artistic", .filename = "bare.safetensors"}}));
    // Taller than the usual 900, to make room for the developer options opened next.
    a.view.resize(600, 1250);
    a.openDeveloperOptions();
    saveScreenshot(a.view, "settings", "advanced");

    Advanced loading;  // coming into view without a catalogue loads one
    saveScreenshot(loading.view, "settings", "advanced_loading");
    Advanced empty(withStyles({}));
    saveScreenshot(empty.view, "settings", "advanced_empty_catalogue");
}

}  // namespace
}  // namespace quorvane::test
