#include "kit/updater/updater.h"

#include <functional>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kit::updater {
namespace {

/// Keeps what the updater shows; the user closes a notice with `dismiss()`.
struct RecordingUser {
    std::vector<std::string> notices;
    // Empty until a notice has been shown, so a test has to trigger one before calling it.
    std::function<void()> dismiss;

    // The driver keeps a pointer to this object, so the object must stay in place and outlive the
    // controller. The tests declare it first for that reason.
    UserDriver driver() {
        return {.showNotice = [this](const std::string& text, std::function<void()> dismissed) {
            notices.push_back(text);
            // Holds the callback of the latest notice only; a newer notice replaces it.
            dismiss = std::move(dismissed);
        }};
    }
};

std::filesystem::path settingsIn(const QTemporaryDir& dir, const char* name) {
    return std::filesystem::path(dir.path().toStdString()) / name;
}

TEST(Updater, AutomaticCheckFlagIsKeptInTheSettingsFile) {
    QTemporaryDir dir;
    const auto settings = settingsIn(dir, "Quorvane.conf");
    RecordingUser user;
    {
        // The inner block destroys this controller before the next one opens the file, so the flag
        // can be carried over only by the file.
        UpdaterController controller(/*startingUpdater=*/false, settings, user.driver());
        EXPECT_FALSE(controller.updater().automaticallyChecksForUpdates());
        controller.updater().setAutomaticallyChecksForUpdates(true);
    }
    UpdaterController reopened(/*startingUpdater=*/false, settings, user.driver());
    EXPECT_TRUE(reopened.updater().automaticallyChecksForUpdates());
    reopened.updater().setAutomaticallyChecksForUpdates(false);
    // The temporary controller lives until the end of the full expression, so the updater it
    // returns by reference is still there when asked.
    EXPECT_FALSE(UpdaterController(false, settings, user.driver()).updater().automaticallyChecksForUpdates());

    // Edited by hand: a word that is no "true" reads as off.
    const auto edited = settingsIn(dir, "Edited.conf");
    QFile file(QString::fromStdString(edited.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[updater]\nautomaticallyChecksForUpdates=no\n");
    // Closing writes out the buffered text, which has to be on disk before the controller reads
    // the file.
    file.close();
    EXPECT_FALSE(UpdaterController(false, edited, user.driver()).updater().automaticallyChecksForUpdates());
}

TEST(Updater, ManualCheckWithoutFeedShowsTheNoticeAndRecordsNothing) {
    QTemporaryDir dir;
    RecordingUser user;
    UpdaterController controller(/*startingUpdater=*/false, settingsIn(dir, "Quorvane.conf"), user.driver());
    Updater& updater = controller.updater();
    EXPECT_FALSE(updater.isStarted());
    EXPECT_FALSE(updater.canCheckForUpdates());

    controller.startUpdater();
    EXPECT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_EQ(user.notices, std::vector<std::string>{"No update feed is configured for this build."});
    // Without a feed no check took place, so no date may be recorded, even though the user was
    // shown a notice.
    EXPECT_EQ(updater.lastUpdateCheckDate(), std::nullopt);

    // While the notice is up, a second check neither starts nor shows anything.
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_EQ(user.notices.size(), 1u);

    // Closing the notice is what ends the check; the updater accepts a new one only after this
    // call.
    user.dismiss();
    EXPECT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_EQ(user.notices.size(), 2u);
    EXPECT_EQ(updater.lastUpdateCheckDate(), std::nullopt);
}

TEST(Updater, ControllerStartsItsUpdaterOnlyWhenAsked) {
    QTemporaryDir dir;
    RecordingUser user;
    EXPECT_FALSE(UpdaterController(false, settingsIn(dir, "a.conf"), user.driver()).updater().isStarted());
    EXPECT_TRUE(UpdaterController(true, settingsIn(dir, "a.conf"), user.driver()).updater().isStarted());
}

}  // namespace
}  // namespace kit::updater
