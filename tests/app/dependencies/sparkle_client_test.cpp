/*
 * Checks that the updater client acts on whichever application delegate is shared at the moment of
 * the call, and that it copes with there being none. A test calls `launch()` to build the delegate
 * and run its launch step; from then on the client's calls reach that delegate's updater. Changes
 * are sent from a worker thread, as an effect would send them, and their results are read on the
 * test's own thread. The settings file outlasts a delegate, so launching again shows what was
 * stored.
 */
#include "app/dependencies/sparkle_client.h"

#include <string>
#include <vector>

#include <QSettings>
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "tests/app/support/off_main_thread.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// A launched application delegate over a temporary settings file, recording the
/// notices its updater shows.
class SparkleClientTest : public ::testing::Test {
protected:
    void launch(bool automaticUpdatesEnabled = false) {
        if (automaticUpdatesEnabled) {
            // The flag has to be in the file before the delegate is built over it. The temporary
            // QSettings writes its change out when it is destroyed at the end of the statement.
            QSettings(QString::fromStdString(settingsFile().string()), QSettings::IniFormat)
                .setValue("automaticAppUpdatesEnabled", true);
        }
        delegate_ = std::make_unique<AppDelegate>(
            settingsFile(),
            kit::updater::UserDriver{
                .showNotice = [this](const std::string& text, std::function<void()>) { notices_.push_back(text); }});
        delegate_->applicationDidFinishLaunching();
    }

    std::filesystem::path settingsFile() const { return dir_ / "Quorvane.conf"; }

    // Members are destroyed in reverse order, so the delegate goes first, while the folder and the
    // notice list that its callback refers to still exist.
    testing::TempDir dir_;
    std::vector<std::string> notices_;
    std::unique_ptr<AppDelegate> delegate_;
    const SparkleClient client_ = SparkleClient::live();
};

TEST_F(SparkleClientTest, BeforeLaunchEveryOperationDoesNothing) {
    // A delegate left behind by another test would make the checks below meaningless.
    ASSERT_EQ(AppDelegate::shared(), nullptr);
    client_.checkForUpdates();
    client_.setAutomaticallyChecksForUpdates(true);
    client_.startUpdater();
    EXPECT_FALSE(client_.canCheckForUpdates());
    // The switch set above had no delegate to go to, so it reads as off.
    EXPECT_FALSE(client_.automaticallyChecksForUpdates());
    EXPECT_EQ(client_.lastUpdateCheckDate(), std::nullopt);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(SparkleClientTest, LaunchStartsTheUpdaterOnlyWhenAutomaticUpdatesAreOn) {
    launch();
    EXPECT_EQ(AppDelegate::shared(), delegate_.get());
    ASSERT_NE(delegate_->updater(), nullptr);
    EXPECT_FALSE(delegate_->updater()->isStarted());
    // The shared pointer has to empty along with the delegate before a second one is launched.
    delegate_.reset();
    EXPECT_EQ(AppDelegate::shared(), nullptr);

    launch(/*automaticUpdatesEnabled=*/true);
    EXPECT_TRUE(delegate_->updater()->isStarted());
}

TEST_F(SparkleClientTest, SwitchingOnFromAnEffectSetsTheFlagAndStartsTheUpdater) {
    launch();
    testing::callOffMainThread([this] {
        client_.setAutomaticallyChecksForUpdates(true);
        client_.startUpdater();
        // Off the main thread the readers answer without touching the updater.
        return client_.automaticallyChecksForUpdates() || client_.canCheckForUpdates();
    });
    EXPECT_TRUE(client_.automaticallyChecksForUpdates());
    EXPECT_TRUE(delegate_->updater()->isStarted());
    EXPECT_TRUE(client_.canCheckForUpdates());
    // The flag is on, as the check on the main thread just showed, yet a worker reads false.
    EXPECT_FALSE(testing::callOffMainThread([this] { return client_.automaticallyChecksForUpdates(); }));

    // A delegate made later over the same settings file reads the switch back.
    delegate_.reset();
    launch();
    EXPECT_TRUE(client_.automaticallyChecksForUpdates());

    testing::callOffMainThread([this] {
        client_.setAutomaticallyChecksForUpdates(false);
        return true;
    });
    EXPECT_FALSE(client_.automaticallyChecksForUpdates());
}

TEST_F(SparkleClientTest, ManualCheckStartsTheUpdaterAndShowsTheNoFeedNotice) {
    launch();
    testing::callOffMainThread([this] {
        client_.checkForUpdates();
        return true;
    });
    // The updater runs although automatic updates were left off at launch: asking by hand is
    // enough to start it.
    EXPECT_TRUE(delegate_->updater()->isStarted());
    EXPECT_EQ(notices_, std::vector<std::string>{"No update feed is configured for this build."});
    // A check that ends for want of a feed leaves no check date.
    EXPECT_EQ(client_.lastUpdateCheckDate(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
