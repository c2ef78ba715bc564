#pragma once
// Asks the model hub whether a newer revision of a downloaded model exists.

#include <functional>
#include <optional>
#include <string>

#include "engine/weights/model_resolution.h"

namespace quorvane {

struct ModelUpdateServiceClient {
    /// Takes a hub repository id (a `ModelVariant`'s raw value). Never throws:
    /// nothing when the hub cannot be asked.
    std::function<std::optional<zimage::ModelResolution::UpdateInfo>(const std::string& modelId)> checkForUpdates;

    static ModelUpdateServiceClient live();
    /// Answers nothing.
    static ModelUpdateServiceClient test();
};

}  // namespace quorvane
