// The Storage tab: what it shows of the model cache and the gallery, both
// confirmations, and opening the data folder.

#include <fstream>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/look/activity_indicator.h"
#include "app/ui/components/settings_view/elided_label.h"
#include "app/ui/components/settings_view/storage_settings_view.h"
#include "tests/app/settings_view/settings_view_harness.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane::test {
namespace {

// Tests the tab by driving its real widgets against the real reducer and comparing the actions,
// the state and the texts that result. What the view sends is recorded in h.sent and then reduced,
// while h.send goes straight to the store and leaves no record, so tests use it to put the tab
// into a state. Effects hand their actions to a queue that moves only when a test runs it. Message
// boxes are looked up among the top-level windows, so each test closes its box before it opens
// another. The constructor shows the view and empties the record, which leaves only what the test
// itself causes.
struct Storage : SettingsScreen<StorageSettingsView> {
    explicit Storage(State initial = State()) : SettingsScreen(std::move(initial), {600, 820}) {
        view.show();
        h.sent.clear();  // what showing sends is tested on its own
    }
};

/// A state with downloaded models and saved images.
State filled() {
    State s;
    // The path lies under the harness's home folder, /home/bob, so the tab shows it with a tilde.
    s.modelCachePath = "/home/bob/.cache/huggingface/hub";
    s.modelCacheSize = 6'254'000'000;
    s.cachedModels = {"8-bit Model", "ControlNet"};
    s.galleryImageCount = 42;
    return s;
}

TEST(StorageSettingsView, ShowingTheTabAsksForTheGalleryCountAndTheCacheInformation) {
    // Built on the bare harness, because the Storage constructor clears the very actions this test
    // is about.
    SettingsHarness h;
    StorageSettingsView view(h.view(), h.environment());
    view.show();
    // Comparing the whole list also fixes the order and rules out any further send.
    EXPECT_EQ(h.sent, (std::vector<Action>{F::LoadGalleryStats{}, F::LoadModelCacheInfo{}}));
}

TEST(StorageSettingsView, ModelCacheRows) {
    Storage s(filled());
    EXPECT_EQ(s.child<ElidedLabel>("cachePath")->fullText(), QStringLiteral("~/.cache/huggingface/hub"));
    EXPECT_TRUE(s.button("Reveal")->isEnabled());
    EXPECT_EQ(s.child<QLabel>("cacheSize")->text(), QStringLiteral("6.25 GB"));
    EXPECT_EQ(s.child<ElidedLabel>("downloaded")->fullText(), QStringLiteral("8-bit Model, ControlNet"));
    EXPECT_TRUE(s.button("Delete Downloaded Models")->isEnabled());

    // The new information reaches the labels through the view's observation of the store; no queue
    // has to run before the checks.
    s.h.send(F::ModelCacheInfoLoaded{"/home/bobby/x", 0, {}});
    EXPECT_EQ(s.child<ElidedLabel>("cachePath")->fullText(), QStringLiteral("/home/bobby/x"));
    EXPECT_EQ(s.child<QLabel>("cacheSize")->text(), QStringLiteral("Not downloaded"));
    EXPECT_FALSE(s.shows(s.child<ElidedLabel>("downloaded")));
    EXPECT_FALSE(s.button("Delete Downloaded Models")->isEnabled());

    // Reveal depends on the path alone: with a size of 100 but an empty path there is something to
    // delete, yet nowhere to go.
    s.h.send(F::ModelCacheInfoLoaded{"", 100, {"Full Model"}});
    EXPECT_FALSE(s.button("Reveal")->isEnabled());
    EXPECT_EQ(s.child<ElidedLabel>("downloaded")->fullText(), QStringLiteral("Full Model"));
    s.h.send(F::LoadModelCacheInfo{});  // the spinner replaces a known size
    EXPECT_TRUE(s.shows(s.view.findChild<look::ActivityIndicator*>()));
    EXPECT_FALSE(s.shows(s.child("cacheSize")));
}

TEST(StorageSettingsView, UpdateNoticesForTheTurboModelsOnly) {
    State state = filled();
    // Updates for the two base variants are set but have no notice here, and the entry for the
    // full model is false, so both notices start hidden.
    state.modelUpdateAvailable = {
        {ModelVariant::baseFull, true}, {ModelVariant::baseQuantized8bit, true}, {ModelVariant::full, false}};
    Storage s(state);
    EXPECT_FALSE(s.shows(s.child("update8bit")));
    EXPECT_FALSE(s.shows(s.child("updateFull")));
    s.h.send(F::ModelUpdateCheckCompleted{ModelVariant::full, true});
    s.h.send(F::ModelUpdateCheckCompleted{ModelVariant::quantized8bit, true});
    EXPECT_TRUE(s.shows(s.child("update8bit")));
    EXPECT_TRUE(s.shows(s.child("updateFull")));
    s.h.sent.clear();
    // Dismissing one notice must name its own variant and leave the other notice standing.
    QTest::mouseClick(s.child("update8bit")->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(s.h.sent, std::vector<Action>{F::DismissUpdateNotification{ModelVariant::quantized8bit}});
    EXPECT_FALSE(s.shows(s.child("update8bit")));
    EXPECT_TRUE(s.shows(s.child("updateFull")));
}

TEST(StorageSettingsView, DeleteButtonWaitsForSomethingToDeleteAndForARunningDeletion) {
    // The button needs a size above zero and no deletion under way; of the four combinations only
    // 100 bytes with none running enables it.
    const struct {
        std::int64_t size;
        bool deleting;
        bool enabled;
    } cases[] = {{0, false, false}, {0, true, false}, {100, true, false}, {100, false, true}};
    for (const auto& c : cases) {
        State state;
        state.modelCacheSize = c.size;
        state.isDeletingModels = c.deleting;
        // A new view for each row checks that the button is right from the first showing, not only
        // after a change.
        Storage s(state);
        EXPECT_EQ(s.button("Delete Downloaded Models")->isEnabled(), c.enabled) << c.size << " " << c.deleting;
    }
}

TEST(StorageSettingsView, DeleteConfirmationDeleteSendsConfirmedThenTheClose) {
    Storage s(filled());
    s.button("Delete Downloaded Models")->click();
    EXPECT_TRUE(s.h.store.state().showDeleteModelConfirmation);
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Delete Downloaded Models?"));
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("This will delete 6.25 GB of downloaded AI models. You'll need to download them again to "
                             "generate images."));
    // Drops the action that opened the confirmation, so that the next comparison sees only what
    // the Delete button causes.
    s.h.sent.clear();
    alertButton(*alert, QStringLiteral("Delete"))->click();
    // The confirmation has to come before the close. The view sends the close after either button,
    // so Delete yields two actions where Cancel yields one.
    EXPECT_EQ(s.h.sent, (std::vector<Action>{F::DeleteModelsConfirmed{}, F::DismissDeleteModelsConfirmation{}}));
    EXPECT_FALSE(s.h.store.state().showDeleteModelConfirmation);
    ASSERT_TRUE(s.h.runUntil([&] { return !s.h.store.state().isDeletingModels; }));
    EXPECT_EQ(*s.h.deletions, 1);  // one deletion for one confirmation
    EXPECT_EQ(openAlert(), nullptr);
    EXPECT_EQ(s.child<QLabel>("cacheSize")->text(), QStringLiteral("Not downloaded"));
}

TEST(StorageSettingsView, DeleteConfirmationCancelAndEscOnlyClose) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "Cancel");
        Storage s(filled());
        s.button("Delete Downloaded Models")->click();
        QMessageBox* alert = openAlert();
        ASSERT_NE(alert, nullptr);
        s.h.sent.clear();
        if (escape) {
            // Esc rejects the message box without a click on any button, and must still tell the
            // store that the box is gone.
            QTest::keyClick(alert, Qt::Key_Escape);
        } else {
            alertButton(*alert, QStringLiteral("Cancel"))->click();
        }
        EXPECT_EQ(s.h.sent, std::vector<Action>{F::DismissDeleteModelsConfirmation{}});
        EXPECT_FALSE(s.h.store.state().showDeleteModelConfirmation);
        EXPECT_EQ(openAlert(), nullptr);
        // Runs what the effects have queued so far before the count is read, so that nothing
        // pending is overlooked.
        s.h.mainQueue.runPending();
        EXPECT_EQ(*s.h.deletions, 0);
    }
}

TEST(StorageSettingsView, ADeletionThatLeftModelsSaysWhichAndWhyUntilDismissed) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "OK");
        Storage s(filled());
        const std::string left = "Some downloaded models could not be deleted: models--velko--Z-Image-Turbo-8bit "
                                 "(Operation not permitted).";
        // Sends the outcome of a deletion directly, so no deletion has to run and fail to bring up
        // the error.
        s.h.send(F::DeleteModelsCompleted{left});
        QMessageBox* alert = openAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowTitle(), QStringLiteral("Models Not Deleted"));
        EXPECT_EQ(alert->informativeText(), QString::fromStdString(left));
        s.h.sent.clear();
        if (escape) {
            QTest::keyClick(alert, Qt::Key_Escape);
        } else {
            alertButton(*alert, QStringLiteral("OK"))->click();
        }
        EXPECT_EQ(s.h.sent, std::vector<Action>{F::DismissDeleteModelsError{}});
        // The stored message is what keeps the alert up, so dismissing must empty it and not just
        // close the box.
        EXPECT_EQ(s.h.store.state().deleteModelsError, std::nullopt);
        EXPECT_EQ(openAlert(), nullptr);
    }
}

TEST(StorageSettingsView, ClearConfirmationCancelSendsNothingAndClearSendsClearGallery) {
    Storage s(filled());
    // The same button is used to the end, which also shows that the view updates it in place.
    QPushButton* clearAll = s.button("Clear All Images");
    EXPECT_EQ(s.child<QLabel>("imageCount")->text(), QStringLiteral("42"));
    clearAll->click();
    EXPECT_TRUE(s.view.showClearConfirmation());
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("This will permanently delete all 42 images. This cannot be undone."));
    alertButton(*alert, QStringLiteral("Cancel"))->click();
    // Unlike the model confirmation, this one is kept in the view and not in the store's state, so
    // opening and cancelling it sends nothing.
    EXPECT_TRUE(s.h.sent.empty());
    EXPECT_FALSE(s.view.showClearConfirmation());
    EXPECT_EQ(openAlert(), nullptr);

    clearAll->click();
    alertButton(*openAlert(), QStringLiteral("Clear"))->click();
    // No dismissal follows here, since the store never knew of the question.
    EXPECT_EQ(s.h.sent, std::vector<Action>{F::ClearGallery{}});
    EXPECT_FALSE(s.view.showClearConfirmation());
    ASSERT_TRUE(s.h.runUntil([&] { return s.h.store.state().galleryImageCount == 0; }));
    EXPECT_EQ(s.child<QLabel>("imageCount")->text(), QStringLiteral("0"));
    // With no images left there is nothing to clear.
    EXPECT_FALSE(clearAll->isEnabled());
}

TEST(StorageSettingsView, OneImageStillReadsInThePlural) {
    State state;
    state.galleryImageCount = 1;
    Storage s(state);
    s.button("Clear All Images")->click();
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              QStringLiteral("This will permanently delete all 1 images. This cannot be undone."));
    // Closes the box without clearing anything, before the view under it is destroyed.
    alert->reject();
}

TEST(StorageSettingsView, TheDataFolderIsOpenedOnlyWhenItIsAFolder) {
    Storage s;
    QPushButton* showFolder = s.button("Show in File Manager");
    ASSERT_NE(showFolder, nullptr);
    showFolder->click();
    ASSERT_EQ(s.h.opened.size(), 1u);
    // The folder is the harness's temporary one, handed over as a local file URL; the harness
    // records it and opens nothing.
    EXPECT_EQ(s.h.opened[0], QUrl::fromLocalFile(QString::fromStdString(s.h.dataFolder.path().string())));
    EXPECT_TRUE(s.h.sent.empty());  // the view opens it itself

    // A plain file, then nothing at all, in its place: nothing is opened.
    const std::filesystem::path folder = s.h.dataFolder.path();
    std::filesystem::remove_all(folder);
    // The stream is a temporary that is closed at the end of this statement, so the file is in
    // place before the click.
    std::ofstream(folder) << "not a folder";
    showFolder->click();
    std::filesystem::remove(folder);
    showFolder->click();
    // Still the one from the first click, so the view looks at the path on each click and not once
    // at the start.
    EXPECT_EQ(s.h.opened.size(), 1u);
    std::filesystem::create_directories(folder);  // for the harness to remove
}

TEST(StorageSettingsView, Screenshots) {
    State state = filled();
    state.modelUpdateAvailable = {{ModelVariant::quantized8bit, true}};
    Storage s(state);
    // Showing the tab has asked for the cache information, which puts the spinner in place of the
    // size. Sending the result brings the size back for the picture.
    s.h.send(F::ModelCacheInfoLoaded{state.modelCachePath, state.modelCacheSize, state.cachedModels});
    saveScreenshot(s.view, "settings", "storage");
    s.button("Delete Downloaded Models")->click();
    QMessageBox* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    saveScreenshot(*alert, "settings", "storage_delete_confirmation");
    alert->reject();

    State empty;
    empty.isLoadingCacheInfo = true;
    Storage loading(empty);
    saveScreenshot(loading.view, "settings", "storage_loading");
}

}  // namespace
}  // namespace quorvane::test
