#pragma once
// Drives the application's updater (owned by the application delegate). The
// updater is touched only on the main thread: the manual check waits for the
// main thread, the two changing operations hand their work to it when called
// elsewhere (in call order, without waiting), and the readers answer false or
// nothing off the main thread. Without a delegate or updater every operation
// does nothing. Nothing throws or logs.

#include <chrono>
#include <functional>
#include <optional>

namespace quorvane {

struct SparkleClient {
    std::function<void()> checkForUpdates;
    std::function<bool()> canCheckForUpdates;
    std::function<bool()> automaticallyChecksForUpdates;
    std::function<void(bool value)> setAutomaticallyChecksForUpdates;
    std::function<std::optional<std::chrono::system_clock::time_point>()> lastUpdateCheckDate;
    std::function<void()> startUpdater;

    static SparkleClient live();
    /// Can check: true; automatic checks: false; last check: none; the rest do nothing.
    static SparkleClient test();
};

}  // namespace quorvane
