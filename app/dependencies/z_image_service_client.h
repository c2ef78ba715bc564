#pragma once
// The generation service as features see it. Every live operation forwards to
// `ZImageService::shared()` with its arguments unchanged and passes results and
// errors through; the client adds no retry, cache or thread hop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/models/generated_image.h"
#include "core/models/generation_parameters.h"
#include "core/models/model_variant.h"
#include "core/services/z_image_service.h"

namespace quorvane {

struct ZImageServiceClient {
    /// Runs one generation. The progress handler (may be empty) is called on the
    /// pipeline's thread, never on the main thread; a stop requested on the token
    /// ends the pipeline at its next step. Throws the service's errors unchanged.
    std::function<GeneratedImage(const GenerationParameters& parameters, bool offlineMode,
                                 const ZImageService::ProgressHandler& progressHandler, std::stop_token stopToken)>
        generate;
    std::function<bool(ModelVariant modelVariant)> isModelCached;
    std::function<void(std::int64_t megabytes)> setCacheLimit;
    std::function<std::filesystem::path()> getModelCachePath;
    std::function<std::int64_t()> getModelCacheSize;
    std::function<std::vector<ModelVariant>()> getCachedModelVariants;
    std::function<bool()> isControlNetCached;
    std::function<bool(const std::string& modelId)> isControlNetCachedForModel;
    /// Throws the file system's error for a folder that cannot be removed.
    std::function<void()> deleteModelCache;
    std::function<void()> unloadTransformerForMemoryOptimization;

    static ZImageServiceClient live();
    /// `generate` stops the process; cache questions answer false / 0 / empty;
    /// the cache path is always ~/.cache/huggingface/hub; the rest do nothing.
    static ZImageServiceClient test();
};

}  // namespace quorvane
