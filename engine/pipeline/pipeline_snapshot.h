#pragma once
// Finds or downloads the snapshot folder of the model a pipeline is asked for,
// logging the download's progress on the pipeline's logger.

#include <filesystem>
#include <optional>
#include <string>

#include "kit/log/logger.h"

namespace zimage::PipelineSnapshot {

/// The local folder of `model` (or of `defaultModelId` when absent), resolved
/// with the snapshot patterns "*.safetensors", "*.json", "tokenizer/*" and
/// `defaultRevision` for an id without one. Logs "Downloading: …" while it
/// downloads and "Using model at <folder>" once found. Throws ModelResolutionError.
std::filesystem::path prepare(const std::optional<std::string>& model, const std::string& defaultModelId,
                              const std::string& defaultRevision, const kit::log::Logger& logger);

}  // namespace zimage::PipelineSnapshot
