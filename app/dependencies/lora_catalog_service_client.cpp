/*
 * Gives features one set of catalogue operations, backed either by a process-wide catalogue
 * service or by the built-in catalogue. Each live operation fetches the shared service and
 * forwards its arguments, so whichever runs first creates it, even stopWatching. Changes and the
 * file watch therefore act on the same instance, whichever copy of the client they come through.
 */
#include "app/dependencies/lora_catalog_service_client.h"

#include "app/dependencies/main_thread.h"
#include "app/dependencies/shared_service.h"

namespace quorvane {

namespace {

LoRACatalogService& sharedService() {
    // postToMainThread only queues, so re-arming happens later, when the main event loop gets to
    // it. Without an application object the queued work is dropped, so the watch depends on a
    // running Qt application.
    static SharedService<LoRACatalogService> shared([] {
        // The file watch re-arms itself on the main thread.
        return std::make_shared<LoRACatalogService>(kit::log::Logger("quorvane.lora-catalog"), postToMainThread);
    });
    return *shared.get();
}

}  // namespace

LoRACatalogServiceClient LoRACatalogServiceClient::live() {
    return {
        .getCatalog = [] { return sharedService().getCatalog(); },
        .initializeIfNeeded = [] { sharedService().initializeIfNeeded(); },
        .addLoRA = [](const LoRAEntry& entry) { return sharedService().addLoRA(entry); },
        .addLoRAs = [](const std::vector<LoRAEntry>& entries) { return sharedService().addLoRAs(entries); },
        .updateLoRA = [](const LoRAEntry& entry) { return sharedService().updateLoRA(entry); },
        .removeLoRA = [](const std::string& id) { return sharedService().removeLoRA(id); },
        .reloadFromDisk = [] { return sharedService().reloadFromDisk(); },
        .startWatching =
            [](LoRACatalogService::OnChange onChange) { sharedService().startWatching(std::move(onChange)); },
        .stopWatching = [] { sharedService().stopWatching(); },
        .findLoRAByHash = [](const std::string& hash) { return sharedService().findLoRAByHash(hash); },
        .catalogProblem = [] { return sharedService().catalogProblem(); },
    };
}

// Changes are not remembered: addLoRA answers the built-in catalogue without the new entry, and a
// later getCatalog answers the same. A test that expects an addition to show must replace both
// fields.
LoRACatalogServiceClient LoRACatalogServiceClient::test() {
    return {
        .getCatalog = [] { return LoRACatalogService::bundledCatalog(); },
        .initializeIfNeeded = [] {},
        .addLoRA = [](const LoRAEntry&) { return LoRACatalogService::bundledCatalog(); },
        .addLoRAs = [](const std::vector<LoRAEntry>&) { return LoRACatalogService::bundledCatalog(); },
        .updateLoRA = [](const LoRAEntry&) { return LoRACatalogService::bundledCatalog(); },
        .removeLoRA = [](const std::string&) { return LoRACatalogService::bundledCatalog(); },
        .reloadFromDisk = [] { return LoRACatalogService::bundledCatalog(); },
        .startWatching = [](LoRACatalogService::OnChange) {},
        .stopWatching = [] {},
        .findLoRAByHash = [](const std::string&) -> std::optional<LoRAEntry> { return std::nullopt; },
        .catalogProblem = []() -> std::optional<std::string> { return std::nullopt; },
    };
}

}  // namespace quorvane
