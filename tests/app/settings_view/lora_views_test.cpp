// The style row and the style editor on their own, with their callbacks.

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/components/settings_view/elided_label.h"
#include "app/ui/components/settings_view/lora_edit_sheet.h"
#include "app/ui/components/settings_view/lora_row_view.h"
#include "tests/app/settings_view/settings_view_harness.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane::test {
namespace {

// Runs the style editor and the style row as real widgets and records what their callbacks
// deliver. This wrapper shows an editor, collects saved entries and counts cancels. Its callbacks
// do not close the editor, so one test can save or cancel several times on the same sheet. Widgets
// are found by object name and buttons by their text, which makes both part of what the tests rely
// on. The row tests use their own callbacks, and deletion there passes through an alert before the
// callback runs.
struct Sheet {
    std::vector<LoRAEntry> saved;
    int cancels = 0;
    LoRAEditSheet sheet;

    // The callbacks hold `this`, so a `Sheet` must stay where it was built and not be copied or
    // moved. The editor is declared last, so the list and the counter exist before it and outlive
    // it.
    explicit Sheet(std::optional<LoRAEntry> lora = std::nullopt)
        : sheet(
              std::move(lora), [this](const LoRAEntry& e) { saved.push_back(e); }, [this] { ++cancels; }) {
        sheet.show();
    }
    QLineEdit* field(const char* name) const { return sheet.findChild<QLineEdit*>(QLatin1String(name)); }
    QPushButton* button(const QString& text) const {
        for (auto* b : sheet.findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    QLabel* message(const char* name) const { return sheet.findChild<QLabel*>(QLatin1String(name)); }
    // Asks whether the widget would be visible within the sheet, so it does not depend on the
    // window itself being on screen. A null widget counts as not shown, so a false result alone
    // does not prove that the widget exists.
    bool shows(QWidget* w) const { return w && w->isVisibleTo(&sheet); }
};

TEST(LoRAEditSheet, ANewSheetStartsEmptyAndTypingFollowsTheRules) {
    Sheet s;
    EXPECT_EQ(s.sheet.windowTitle(), QStringLiteral("Add LoRA"));
    EXPECT_EQ(s.sheet.size(), QSize(450, 420));
    EXPECT_EQ(s.message("scaleValue")->text(), QStringLiteral("1.0"));
    EXPECT_FALSE(s.shows(s.message("huggingFaceIdMessage")));
    EXPECT_FALSE(s.shows(s.message("filenameMessage")));
    EXPECT_FALSE(s.button("Save")->isEnabled());

    // "user" is a single part, so the message appears while typing. The next keys are added to the
    // same field and complete it to "user/repo", which takes the message away.
    QTest::keyClicks(s.field("huggingFaceId"), "user");
    EXPECT_TRUE(s.shows(s.message("huggingFaceIdMessage")));
    EXPECT_EQ(s.message("huggingFaceIdMessage")->text(), QStringLiteral("Format: username/repo-name"));
    QTest::keyClicks(s.field("huggingFaceId"), "/repo");
    EXPECT_FALSE(s.shows(s.message("huggingFaceIdMessage")));
    QTest::keyClicks(s.field("filename"), "model.bin");
    EXPECT_EQ(s.message("filenameMessage")->text(), QStringLiteral("Must end with .safetensors"));
    EXPECT_FALSE(s.button("Save")->isEnabled());
    // Typed keys add to what is in the field, so "model.bin" has to go first.
    s.field("filename")->clear();
    QTest::keyClicks(s.field("filename"), "model.safetensors");
    QTest::keyClicks(s.field("name"), "   ");
    EXPECT_FALSE(s.button("Save")->isEnabled());  // a blank name: no message, no save
    // The field now holds three spaces, "Ink" and one more space. That is enough to enable Save,
    // and the saved name is the trimmed "Ink".
    QTest::keyClicks(s.field("name"), "Ink ");
    ASSERT_TRUE(s.button("Save")->isEnabled());
    QTest::keyClick(s.field("name"), Qt::Key_Return);  // Return saves
    ASSERT_EQ(s.saved.size(), 1u);
    EXPECT_EQ(s.saved[0].id, "user-repo");
    EXPECT_EQ(s.saved[0].name, "Ink");
    EXPECT_EQ(s.saved[0].category, "artistic");
    EXPECT_TRUE(s.sheet.isVisible());  // the host closes it, not the sheet
    EXPECT_EQ(s.cancels, 0);
}

TEST(LoRAEditSheet, CancelAndEscOnlyCallOnCancel) {
    Sheet s;
    QTest::keyClicks(s.field("name"), "Draft");
    s.button("Cancel")->click();
    // The cancel callback closes nothing, so the same sheet is still open to take Esc, and the
    // count reaches 2.
    QTest::keyClick(&s.sheet, Qt::Key_Escape);
    EXPECT_EQ(s.cancels, 2);
    EXPECT_TRUE(s.saved.empty());
}

TEST(LoRAEditSheet, AScaleOutsideTheSliderStaysUntilTheSliderMoves) {
    LoRAEntry entry{.id = "loud",
                    .name = "Loud",
                    .category = "artistic",
                    .huggingFaceId = "u/loud",
                    .filename = "loud.safetensors",
                    .defaultScale = 2.5f};
    Sheet s(entry);
    EXPECT_EQ(s.sheet.windowTitle(), QStringLiteral("Edit LoRA"));
    EXPECT_EQ(s.message("scaleValue")->text(), QStringLiteral("2.5"));
    // The slider cannot reach 2.5. Saving before it moves must return the entry's own scale and
    // not the slider's nearest position.
    s.button("Save")->click();
    ASSERT_EQ(s.saved.size(), 1u);
    EXPECT_EQ(s.saved[0].defaultScale, 2.5f);
    auto* slider = s.sheet.findChild<QSlider*>();
    // Home moves to the minimum, 0.0, and from then on the slider's value counts. One step right
    // gives 0.1.
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_EQ(s.message("scaleValue")->text(), QStringLiteral("0.0"));
    QTest::keyClick(slider, Qt::Key_Right);
    s.button("Save")->click();
    // This is the second save from the same sheet, hence index 1. The comparison allows for
    // rounding because 0.1 has no exact binary form.
    EXPECT_FLOAT_EQ(s.saved[1].defaultScale, 0.1f);
}

TEST(LoRARowView, ShowsWhereTheStyleComesFrom) {
    // An imported style shows its file name, one with a repository shows that id, and one with
    // neither has no second line even though it has a file name.
    const struct {
        LoRAEntry lora;
        bool badge;
        const char* origin;  // nullptr: no second line
    } cases[] = {
        {LoRAEntry::local("ink", "Ink", "ink.safetensors", "h", std::nullopt, "my-styles", 1, std::nullopt), true,
         "ink.safetensors"},
        {LoRAEntry{.id = "w", .name = "W", .huggingFaceId = "user/w", .filename = "w.safetensors"}, false, "user/w"},
        {LoRAEntry{.id = "b", .name = "Bare", .filename = "b.safetensors"}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lora.name);
        LoRARowView row(
            c.lora, [] {}, [] {});
        // Badge and origin line must be absent from the row when they do not apply, not merely
        // hidden, since `findChild` also returns hidden widgets.
        EXPECT_EQ(row.findChild<QLabel*>(QStringLiteral("localBadge")) != nullptr, c.badge);
        auto* origin = row.findChild<ElidedLabel*>(QStringLiteral("origin"));
        EXPECT_EQ(origin != nullptr, c.origin != nullptr);
        // Guards the pointer after the non-fatal check above, so a missing label is reported as a
        // failure and does not crash the run.
        if (origin && c.origin) {
            EXPECT_EQ(origin->fullText(), QString::fromUtf8(c.origin));
        }
        EXPECT_EQ(row.findChild<QPushButton*>(QStringLiteral("edit"))->toolTip(), QStringLiteral("Edit LoRA"));
        EXPECT_EQ(row.findChild<QPushButton*>(QStringLiteral("delete"))->toolTip(), QStringLiteral("Delete LoRA"));
    }
}

TEST(LoRARowView, ALongNameIsCutShortAndTheButtonsStayInTheRow) {
    // 35 characters six times make 210, far more than a row 600 pixels wide can show.
    const QString longName = QString(QStringLiteral("Soft Watercolor Landscape Painting ")).repeated(6);
    LoRARowView row(
        LoRAEntry::local("w", longName.toStdString(), "w.safetensors", "h", std::nullopt, "my-styles", 1, std::nullopt),
        [] {}, [] {});
    row.resize(600, row.sizeHint().height());
    row.show();
    // The full name must not count towards the row's minimum width, or a long one would force the
    // row wider and push the buttons out.
    EXPECT_LE(row.minimumSizeHint().width(), 600);
    auto* name = row.findChild<ElidedLabel*>(QStringLiteral("name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->fullText(), longName);
    EXPECT_EQ(name->toolTip(), longName);
    // U+2026 is the ellipsis. Only the drawn text is cut, while `fullText` and the tooltip keep
    // the whole name.
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
    for (const char* button : {"edit", "delete"}) {
        auto* b = row.findChild<QPushButton*>(QString::fromLatin1(button));
        // A button's position is relative to its own parent, so it is mapped into the row before
        // the whole rectangle is tested.
        EXPECT_TRUE(row.rect().contains(QRect(b->mapTo(&row, QPoint(0, 0)), b->size()))) << button;
    }
}

TEST(LoRARowView, EditCallsOnEditAndDeleteCallsOnDeleteOnceAfterTheAlert) {
    int edits = 0, deletions = 0;
    LoRARowView row(
        LoRAEntry{.id = "w", .name = "W", .filename = "w.safetensors"}, [&] { ++edits; }, [&] { ++deletions; });
    row.show();
    row.findChild<QPushButton*>(QStringLiteral("edit"))->click();
    EXPECT_EQ(edits, 1);
    row.findChild<QPushButton*>(QStringLiteral("delete"))->click();
    // The delete button only opens the alert. The callback waits for the answer, and Esc counts as
    // a no.
    EXPECT_EQ(deletions, 0);
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    QTest::keyClick(alert, Qt::Key_Escape);
    EXPECT_EQ(deletions, 0);
    row.findChild<QPushButton*>(QStringLiteral("delete"))->click();
    alertButton(*openAlert(), QStringLiteral("Delete"))->click();
    EXPECT_EQ(deletions, 1);
    EXPECT_EQ(edits, 1);
    // Confirming must also leave no alert behind.
    EXPECT_EQ(openAlert(), nullptr);
}

TEST(LoRAEditSheet, AnImportedStyleShowsItsFileAndSavesWithANewTriggerWord) {
    const LoRAEntry ink =
        LoRAEntry::local("ink", "Ink Wash", "ink-wash.safetensors", "h", std::nullopt, "my-styles", 0.8f, "ink");
    Sheet s(ink);
    // An imported style has no repository to edit, so both fields are hidden and a label with the
    // file name stands in for them.
    EXPECT_FALSE(s.shows(s.field("huggingFaceId")));
    EXPECT_FALSE(s.shows(s.field("filename")));
    ASSERT_TRUE(s.shows(s.message("localFile")));
    EXPECT_EQ(s.message("localFile")->text(), QStringLiteral("ink-wash.safetensors"));
    QLineEdit* trigger = s.field("triggerWord");
    // Selecting the text makes the typed keys replace "ink" instead of adding to it.
    trigger->selectAll();
    QTest::keyClicks(trigger, "inkwash");
    ASSERT_TRUE(s.button("Save")->isEnabled());
    QTest::keyClick(trigger, Qt::Key_Return);
    ASSERT_EQ(s.saved.size(), 1u);
    EXPECT_EQ(s.saved[0].triggerWord, "inkwash");
    EXPECT_EQ(s.saved[0].localPath, ink.localPath);
    EXPECT_EQ(s.saved[0].huggingFaceId, std::nullopt);
    saveScreenshot(s.sheet, "settings", "editor_edit_local_trigger");
}

TEST(LoRAEditSheet, TypingStartsInTheNameAndALongFileStaysWithinTheSheet) {
    // A new sheet: the first keys typed are the name (a Space on Cancel closed it).
    Sheet add;
    QApplication::setActiveWindow(&add.sheet);
    // Activation and focus changes arrive as events, so they must be processed before the focus
    // widget is asked for.
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), add.field("name"));
    // The keys go to whatever holds the focus, not to a field picked by name, so this shows where
    // a user's first keys would land.
    QTest::keyClicks(QApplication::focusWidget(), "Hub One");
    EXPECT_EQ(add.field("name")->text(), QStringLiteral("Hub One"));
    EXPECT_EQ(add.cancels, 0);

    // An imported file with a long name: cut in its middle, whole in its tip.
    const std::string longName = std::string(120, 'x') + ".safetensors";
    Sheet edit(LoRAEntry::local("long", "Long", longName, "h", std::nullopt, "my-styles", 1.0f, std::nullopt));
    QCoreApplication::processEvents();
    QLabel* file = edit.message("localFile");
    ASSERT_TRUE(edit.shows(file));
    const QRect inSheet(file->mapTo(&edit.sheet, QPoint()), file->size());
    EXPECT_TRUE(edit.sheet.rect().contains(inSheet)) << inSheet.right();
    EXPECT_EQ(file->toolTip(), QString::fromStdString(longName));
    // Measures the text as drawn, which shows that it was shortened to fit and not clipped at the
    // label's edge.
    EXPECT_LE(file->fontMetrics().horizontalAdvance(file->text()), file->width());
}

TEST(LoRAEditSheet, Screenshots) {
    Sheet add;
    saveScreenshot(add.sheet, "settings", "editor_add_empty");
    QTest::keyClicks(add.field("name"), "Watercolor");
    // Three parts here and a wrong ending below bring up both messages in one picture.
    QTest::keyClicks(add.field("huggingFaceId"), "a/b/c");
    QTest::keyClicks(add.field("filename"), "model.bin");
    QTest::keyClicks(add.field("triggerWord"), "wtrclr");
    saveScreenshot(add.sheet, "settings", "editor_both_messages");

    // An imported style gives the other layout, with the file label in place of the two hidden
    // fields.
    Sheet edit(LoRAEntry::local("ink", "Ink Wash", "ink-wash.safetensors", "h", "Loose brush strokes", "my-styles",
                                0.8f, "inkwash"));
    saveScreenshot(edit.sheet, "settings", "editor_edit_local");
}

}  // namespace
}  // namespace quorvane::test
