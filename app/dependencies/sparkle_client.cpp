/*
 * Reaches the application's updater through the application delegate, looking it up again for each
 * operation instead of storing the pointer. Readers answer directly on the main thread; changes
 * run there at once or are queued; the manual check waits its turn and starts the updater first.
 * The test value ignores changes and gives fixed answers.
 */
#include "app/dependencies/sparkle_client.h"

#include "app/app_delegate.h"
#include "app/dependencies/main_thread.h"

namespace quorvane {

namespace {

/// The application's updater; call on the main thread only.
kit::updater::Updater* currentUpdater() {
    AppDelegate* delegate = AppDelegate::shared();
    return delegate != nullptr ? delegate->updater() : nullptr;
}

/// Runs `work` on the updater now when on the main thread, else hands it to the
/// main thread without waiting.
void changeUpdater(std::function<void(kit::updater::Updater&)> work) {
    // The updater is looked up when the work runs, not when it is queued, so work that arrives
    // after the updater is gone does nothing.
    auto apply = [work = std::move(work)] {
        if (kit::updater::Updater* updater = currentUpdater()) work(*updater);
    };
    // A change made on the main thread takes effect before this returns, and so runs ahead of
    // changes a worker has queued but the event loop has not reached.
    if (isMainThread()) {
        apply();
    } else {
        postToMainThread(std::move(apply));
    }
}

// Catching everything also matters because this may run as queued work, and Qt does not support
// exceptions passing through its event loop.
void startDroppingFailure(kit::updater::Updater& updater) {
    try {
        updater.start();
    } catch (...) {
        // A failure to start is not the user's concern; a later check tries again.
    }
}

}  // namespace

SparkleClient SparkleClient::live() {
    return {
        .checkForUpdates =
            [] {
                runOnMainThreadAndWait([] {
                    kit::updater::Updater* updater = currentUpdater();
                    if (updater == nullptr) return;
                    // Starting here lets a manual check work even if startUpdater was never called
                    // or failed before. The check is still asked for when this start fails.
                    startDroppingFailure(*updater);
                    updater->checkForUpdates();
                });
            },
        .canCheckForUpdates =
            [] {
                if (!isMainThread()) return false;
                kit::updater::Updater* updater = currentUpdater();
                return updater != nullptr && updater->canCheckForUpdates();
            },
        .automaticallyChecksForUpdates =
            [] {
                // Off the main thread false means "not known" as well as "off", so a worker must
                // not base a decision on it.
                if (!isMainThread()) return false;
                kit::updater::Updater* updater = currentUpdater();
                return updater != nullptr && updater->automaticallyChecksForUpdates();
            },
        .setAutomaticallyChecksForUpdates =
            [](bool value) {
                // The value is captured by copy because the work may run after this call has
                // returned.
                changeUpdater(
                    [value](kit::updater::Updater& updater) { updater.setAutomaticallyChecksForUpdates(value); });
            },
        .lastUpdateCheckDate = []() -> std::optional<std::chrono::system_clock::time_point> {
            if (!isMainThread()) return std::nullopt;
            kit::updater::Updater* updater = currentUpdater();
            return updater != nullptr ? updater->lastUpdateCheckDate() : std::nullopt;
        },
        .startUpdater = [] { changeUpdater(startDroppingFailure); },
    };
}

SparkleClient SparkleClient::test() {
    return {
        .checkForUpdates = [] {},
        .canCheckForUpdates = [] { return true; },
        .automaticallyChecksForUpdates = [] { return false; },
        .setAutomaticallyChecksForUpdates = [](bool) {},
        .lastUpdateCheckDate = []() -> std::optional<std::chrono::system_clock::time_point> { return std::nullopt; },
        .startUpdater = [] {},
    };
}

}  // namespace quorvane
