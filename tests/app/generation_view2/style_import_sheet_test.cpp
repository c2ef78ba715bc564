// The style import sheet as the generation view presents it: opened and closed
// by the state, name and category written through the binding action, Save
// disabled for a blank name, the error line, and the category remembered after
// a saved import but reset by Cancel.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/ui/components/generation_view/generation_view.h"
#include "app/ui/components/generation_view/style_import_sheet.h"
#include "kit/store/binding_action.h"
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
using Binding = kit::store::BindingAction<State>;

// Nothing in the shown tests opens this path. Its stem, ink_wash, is the text the first test looks
// for in every label, so a new file name means changing that search as well.
const std::filesystem::path styleFile = "/tmp/styles/ink_wash.safetensors";

// Fixes the generated id and leaves the other dependencies at their defaults. An imported style
// gets "local-" in front of this value, which ReturnSavesTheNameAsTypedAndTheSheetCloses compares
// in full.
GenerationFeature testFeature() {
    GenerationFeature feature;
    feature.dependencies.uuid = [] { return std::string("00000000-0000-0000-0000-0000000000C1"); };
    return feature;
}

struct SheetTest : testing::Test {
    // Must stay above the view: the view is built from this store, and members are destroyed in
    // reverse order, so the view goes while the store still exists.
    Recorded r{State{}, testFeature()};
    GenerationView view{r.view()};

    void SetUp() override {
        view.resize(900, 700);
        view.show();
        QCoreApplication::processEvents();
    }

    // Opens the sheet by an action, as the end of a file choice would. The tests compare r.sent
    // right after this call and expect only what the view sent later, so r.send has to leave
    // neither its own action nor older ones in the record.
    StyleImportSheet* open(const std::string& suggested = "Ink Wash") {
        r.send(G::ShowStyleImportSheet{styleFile, suggested});
        QCoreApplication::processEvents();
        return view.styleImportSheet();
    }

    /// Lets the sheet closed by the state go, then reports whether one is shown.
    bool sheetShown() {
        // Qt does not deliver deferred deletions from processEvents while no event loop runs, so
        // they are sent by hand. After this call a pointer to a closed sheet is dangling; fetch
        // the sheet again through open().
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.styleImportSheet() && view.styleImportSheet()->isVisible();
    }

    // Produces one edit for the Backspace, which empties the field, and then one for each typed
    // character. Tests that compare the whole list of bindings depend on that count.
    static void retype(QLineEdit& field, const QString& text) {
        field.setFocus();
        field.selectAll();
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTest::keyClicks(&field, text);
    }

    static void chooseCategory(QComboBox& picker, const QString& name) {
        const int index = picker.findText(name);
        // A failed ASSERT leaves this helper only, not the calling test; the test then goes on
        // with the old category and fails at its own comparison.
        ASSERT_GE(index, 0);
        picker.setFocus();
        // Keyboard choice: the picker is at "My Styles" (index 0).
        for (int i = picker.currentIndex(); i < index; ++i) QTest::keyClick(&picker, Qt::Key_Down);
    }
};

TEST_F(SheetTest, OpensWithTheSuggestionTheDefaultCategoryAndNoError) {
    EXPECT_EQ(view.styleImportSheet(), nullptr);
    StyleImportSheet* sheet = open();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->size(), QSize(350, 280));
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Ink Wash"));
    EXPECT_EQ(sheet->categoryPicker()->currentText(), QStringLiteral("My Styles"));
    EXPECT_EQ(sheet->categoryPicker()->count(), 14);
    // The shown text and the item data differ: the data holds the category id that goes into the
    // state, as "anime" does for "Anime & Manga". Index 13 is the last of the 14 entries.
    EXPECT_EQ(sheet->categoryPicker()->itemData(13).toString(), QStringLiteral("quality"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(sheet->errorLine()->isVisibleTo(sheet));
    // The file itself is never shown.
    for (const QLabel* label : sheet->findChildren<QLabel*>()) {
        EXPECT_EQ(label->text().indexOf(QStringLiteral("ink_wash")), -1);
    }
}

TEST_F(SheetTest, ABlankNameCannotBeSaved) {
    StyleImportSheet* sheet = open();
    retype(*sheet->nameField(), QStringLiteral("   "));
    // Backspace gives the empty string, then three spaces give three growing names, four bindings
    // in all. The state keeps the blanks untrimmed, so blankness has to be judged where Save is
    // enabled.
    EXPECT_EQ(r.sent, (Actions{Binding(&State::pendingStyleImportName, std::string()),
                               Binding(&State::pendingStyleImportName, std::string(" ")),
                               Binding(&State::pendingStyleImportName, std::string("  ")),
                               Binding(&State::pendingStyleImportName, std::string("   "))}));
    EXPECT_EQ(r.state().pendingStyleImportName, "   ");
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    r.sent.clear();
    // Return in the field is a second way to save that does not pass through the disabled button,
    // so it has to be silent for a blank name too.
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(sheetShown());

    // Should a blank name reach the feature anyway, the sheet says so and stays.
    r.send(G::StyleImportConfirmed{" \t ", "my-styles"});
    EXPECT_TRUE(sheetShown());
    EXPECT_TRUE(sheet->errorLine()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->errorLine()->text(), QStringLiteral("Please enter a name for the style"));
    test::saveScreenshot(*sheet, QStringLiteral("generation_view2"), QStringLiteral("style_import_sheet_error"));

    // Typing a name enables Save; the error stays until the sheet opens again.
    retype(*sheet->nameField(), QStringLiteral("Ink"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->errorLine()->isVisibleTo(sheet));
}

TEST_F(SheetTest, ReturnSavesTheNameAsTypedAndTheSheetCloses) {
    StyleImportSheet* sheet = open();
    retype(*sheet->nameField(), QStringLiteral(" Ink Wash "));
    r.sent.clear();
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was sent.
    ASSERT_FALSE(r.sent.empty());
    // The sheet passes the name on with its outer spaces; trimming is left to the feature, which
    // turns " Ink Wash " into the "Ink Wash" seen in the selected style below. Only the first
    // action is compared, because the import's own actions may follow it.
    EXPECT_EQ(r.sent.front(), Action(G::StyleImportConfirmed{" Ink Wash ", "my-styles"}));
    EXPECT_FALSE(sheetShown());

    // The import finishes through the queue, after the sheet has closed. The wait has to succeed
    // before the optional is dereferenced.
    ASSERT_TRUE(r.queue.runUntil([&] { return r.state().selectedLora.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(r.state().selectedLora->name, "Ink Wash");
    EXPECT_EQ(r.state().selectedLora->id, "local-00000000-0000-0000-0000-0000000000C1");
}

TEST_F(SheetTest, TheCategoryIsRememberedAfterASaveAndResetByCancel) {
    StyleImportSheet* sheet = open();
    chooseCategory(*sheet->categoryPicker(), QStringLiteral("Anime & Manga"));
    // Each Down key may send a binding of its own on the way to the entry, so only the last one is
    // compared.
    EXPECT_EQ(r.sent.back(), Action(Binding(&State::pendingStyleImportCategory, std::string("anime"))));
    EXPECT_EQ(r.state().pendingStyleImportCategory, "anime");

    r.sent.clear();
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent.front(), Action(G::StyleImportConfirmed{"Ink Wash", "anime"}));
    ASSERT_TRUE(r.queue.runUntil([&] { return r.state().selectedLora.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(r.state().selectedLora->category, "anime");
    // Also deletes the first sheet, so the next open() starts from a new one that has to take its
    // category from the state.
    EXPECT_FALSE(sheetShown());

    sheet = open("Pencil");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Pencil"));
    EXPECT_EQ(sheet->categoryPicker()->currentText(), QStringLiteral("Anime & Manga"));

    r.sent.clear();
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Escape counts as Cancel. This dismissal is what puts the category back, so the third opening
    // starts at "My Styles" while the second, after a save, did not.
    EXPECT_EQ(r.sent, (Actions{G::StyleImportSheetDismissed{}}));
    EXPECT_FALSE(sheetShown());

    sheet = open("Charcoal");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->categoryPicker()->currentText(), QStringLiteral("My Styles"));
}

TEST_F(SheetTest, CancelAndClosingTheWindowEachSendOneDismissal) {
    StyleImportSheet* sheet = open();
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(r.sent, (Actions{G::StyleImportSheetDismissed{}}));
    EXPECT_FALSE(sheetShown());
    EXPECT_EQ(r.state().pendingStyleImportName, "");

    sheet = open();
    r.sent.clear();
    // Closing the window sends the dismissal, and the state change that follows takes the sheet
    // away. That second step must not report another dismissal, hence the comparison with a list
    // of exactly one.
    sheet->close();
    EXPECT_EQ(r.sent, (Actions{G::StyleImportSheetDismissed{}}));
    EXPECT_FALSE(sheetShown());
}

}  // namespace
}  // namespace quorvane
