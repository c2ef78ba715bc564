#pragma once
// The application's updater: the automatic-check switch and the date of the last
// check, kept in the application's settings file, and the manual check.
//
// This build carries no update feed, so there is nothing to fetch: starting
// schedules no automatic check, and a manual check only tells the user so and
// records no check date. Main thread only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "kit/updater/user_driver.h"

namespace kit::updater {

class Updater {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    /// What a manual check shows while no update feed is configured.
    static constexpr const char* noFeedNotice = "No update feed is configured for this build.";

    /// Keeps its settings in `settingsFile` (the application's settings file).
    Updater(std::filesystem::path settingsFile, UserDriver userDriver);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Starts the updater; starting it again does nothing.
    void start();
    bool isStarted() const { return started_; }

    /// A user-initiated check: shows its result to the user. Ignored while a
    /// check is still showing.
    void checkForUpdates();
    /// Whether a manual check may start now: started, and no check showing.
    bool canCheckForUpdates() const;

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool value);
    /// When the last check that reached an update feed happened; none before any.
    std::optional<TimePoint> lastUpdateCheckDate() const;

private:
    std::filesystem::path settingsFile_;
    UserDriver userDriver_;
    bool started_ = false;
    /// Shared with the notice's dismissal, which may outlive the updater.
    std::shared_ptr<bool> checkShowing_ = std::make_shared<bool>(false);
};

/// Owns the application's updater; made at launch, starting it only on request.
class UpdaterController {
public:
    UpdaterController(bool startingUpdater, std::filesystem::path settingsFile,
                      UserDriver userDriver = UserDriver::standard());

    Updater& updater() { return updater_; }
    const Updater& updater() const { return updater_; }
    void startUpdater() { updater_.start(); }

private:
    Updater updater_;
};

}  // namespace kit::updater
