/*
 * Forwards each update check to the engine's model resolution, with no service or state kept here;
 * the test value asks nobody and reports no update.
 */
#include "app/dependencies/model_update_service_client.h"

namespace quorvane {

ModelUpdateServiceClient ModelUpdateServiceClient::live() {
    return {.checkForUpdates = [](const std::string& modelId) {
        return zimage::ModelResolution::checkForUpdates(modelId);
    }};
}

ModelUpdateServiceClient ModelUpdateServiceClient::test() {
    return {.checkForUpdates = [](const std::string&) -> std::optional<zimage::ModelResolution::UpdateInfo> {
        return std::nullopt;
    }};
}

}  // namespace quorvane
