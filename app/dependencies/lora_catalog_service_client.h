#pragma once
// The style catalogue as features see it: one catalogue service for the process,
// made on first use, so every feature shares its cache and its file watch.
// No operation throws.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/models/lora_catalog.h"
#include "core/models/lora_entry.h"
#include "core/services/lora_catalog_service.h"

namespace quorvane {

struct LoRACatalogServiceClient {
    std::function<LoRACatalog()> getCatalog;
    /// Writes the built-in catalogue when no catalogue file exists yet.
    std::function<void()> initializeIfNeeded;
    /// Each answers the catalogue after the change.
    std::function<LoRACatalog(const LoRAEntry& entry)> addLoRA;
    /// Adds them all with one write of the catalogue, or none.
    std::function<LoRACatalog(const std::vector<LoRAEntry>& entries)> addLoRAs;
    std::function<LoRACatalog(const LoRAEntry& entry)> updateLoRA;
    std::function<LoRACatalog(const std::string& id)> removeLoRA;
    std::function<LoRACatalog()> reloadFromDisk;
    /// `onChange` receives the catalogue after each outside change of the file, on
    /// the service's own thread: carry state changes to the main thread yourself.
    std::function<void(LoRACatalogService::OnChange onChange)> startWatching;
    std::function<void()> stopWatching;
    /// The first entry whose file hash equals `hash` exactly.
    std::function<std::optional<LoRAEntry>(const std::string& hash)> findLoRAByHash;
    /// What the user should know of an unreadable catalogue file, if anything.
    std::function<std::optional<std::string>()> catalogProblem;

    static LoRACatalogServiceClient live();
    /// Catalogue answers are the built-in catalogue; the watch never calls back;
    /// no entry is found by hash; the file has no problem.
    static LoRACatalogServiceClient test();
};

}  // namespace quorvane
