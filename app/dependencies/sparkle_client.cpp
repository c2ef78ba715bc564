#include "app/dependencies/sparkle_client.h"

namespace quorvane {

SparkleClient SparkleClient::live() { return test(); }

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
