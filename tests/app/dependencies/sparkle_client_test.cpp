#include "app/dependencies/sparkle_client.h"

#include <future>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// A launched application delegate over a temporary settings file, recording the
/// notices its updater shows.
class SparkleClientTest : public ::testing::Test {
protected:
    void launch(bool automaticUpdatesEnabled = false) {
        if (automaticUpdatesEnabled) {
            QSettings(QString::fromStdString(settingsFile().string()), QSettings::IniFormat)
                .setValue("automaticAppUpdatesEnabled", true);
        }
        delegate_ = std::make_unique<AppDelegate>(
            settingsFile(), kit::updater::UserDriver{.showNotice = [this](const std::string& text,
                                                                          std::function<void()>) {
                notices_.push_back(text);
            }});
        delegate_->applicationDidFinishLaunching();
    }

    std::filesystem::path settingsFile() const { return dir_ / "Quorvane.conf"; }

    /// Runs `work` on a worker thread, as an effect does, and lets queued main-thread work run.
    template <class Work>
    auto fromWorker(Work work) {
        auto answer = std::async(std::launch::async, work);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10'000));
        auto result = answer.get();
        QCoreApplication::processEvents();
        return result;
    }

    testing::TempDir dir_;
    std::vector<std::string> notices_;
    std::unique_ptr<AppDelegate> delegate_;
    const SparkleClient client_ = SparkleClient::live();
};

TEST_F(SparkleClientTest, BeforeLaunchEveryOperationDoesNothing) {
    ASSERT_EQ(AppDelegate::shared(), nullptr);
    client_.checkForUpdates();
    client_.setAutomaticallyChecksForUpdates(true);
    client_.startUpdater();
    EXPECT_FALSE(client_.canCheckForUpdates());
    EXPECT_FALSE(client_.automaticallyChecksForUpdates());
    EXPECT_EQ(client_.lastUpdateCheckDate(), std::nullopt);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(SparkleClientTest, LaunchStartsTheUpdaterOnlyWhenAutomaticUpdatesAreOn) {
    launch();
    EXPECT_EQ(AppDelegate::shared(), delegate_.get());
    ASSERT_NE(delegate_->updater(), nullptr);
    EXPECT_FALSE(delegate_->updater()->isStarted());
    delegate_.reset();
    EXPECT_EQ(AppDelegate::shared(), nullptr);

    launch(/*automaticUpdatesEnabled=*/true);
    EXPECT_TRUE(delegate_->updater()->isStarted());
}

TEST_F(SparkleClientTest, SwitchingOnFromAnEffectSetsTheFlagAndStartsTheUpdater) {
    launch();
    fromWorker([this] {
        client_.setAutomaticallyChecksForUpdates(true);
        client_.startUpdater();
        // Off the main thread the readers answer without touching the updater.
        return client_.automaticallyChecksForUpdates() || client_.canCheckForUpdates();
    });
    EXPECT_TRUE(client_.automaticallyChecksForUpdates());
    EXPECT_TRUE(delegate_->updater()->isStarted());
    EXPECT_TRUE(client_.canCheckForUpdates());
    EXPECT_FALSE(fromWorker([this] { return client_.automaticallyChecksForUpdates(); }));

    // A delegate made later over the same settings file reads the switch back.
    delegate_.reset();
    launch();
    EXPECT_TRUE(client_.automaticallyChecksForUpdates());

    fromWorker([this] {
        client_.setAutomaticallyChecksForUpdates(false);
        return true;
    });
    EXPECT_FALSE(client_.automaticallyChecksForUpdates());
}

TEST_F(SparkleClientTest, ManualCheckStartsTheUpdaterAndShowsTheNoFeedNotice) {
    launch();
    fromWorker([this] {
        client_.checkForUpdates();
        return true;
    });
    EXPECT_TRUE(delegate_->updater()->isStarted());
    EXPECT_EQ(notices_, std::vector<std::string>{"No update feed is configured for this build."});
    EXPECT_EQ(client_.lastUpdateCheckDate(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
