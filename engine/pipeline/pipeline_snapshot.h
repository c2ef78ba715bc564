#pragma once
// Locating a pipeline's model folder: resolved (and downloaded when needed)
// with download progress written to the pipeline's log.

#include <filesystem>
#include <optional>
#include <string>

#include "kit/log/logger.h"

namespace zimage::PipelineSnapshot {

/// The folder of `model` (or of `defaultModelId` when absent), resolved with the
/// snapshot patterns "*.safetensors", "*.json", "tokenizer/*". Logs each download
/// report ("Downloading: 3/12 files (25%)") and then "Using model at <path>".
/// Throws ModelResolutionError.
std::filesystem::path prepare(const std::optional<std::string>& model, const std::string& defaultModelId,
                              const std::string& defaultRevision, const kit::log::Logger& logger);

}  // namespace zimage::PipelineSnapshot
