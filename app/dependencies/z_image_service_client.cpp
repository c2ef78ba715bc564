/*
 * Fills the generation client in two ways: one forwards to the process-wide service, the other
 * gives fixed answers without touching it. Live clients hold no state of their own, so all of them
 * act on the same service, and a cache limit set through one applies to the others.
 */
#include "app/dependencies/z_image_service_client.h"

#include <QDir>

#include "kit/store/dependency.h"

namespace quorvane {

// Making the client does not reach the service: each lambda asks for `shared()` only when it is
// called.
ZImageServiceClient ZImageServiceClient::live() {
    return {
        .generate =
            [](const GenerationParameters& parameters, bool offlineMode,
               const ZImageService::ProgressHandler& progressHandler, std::stop_token stopToken) {
                // The call blocks until the image is returned, so the parameters and handler can
                // go on as references; the token is this call's own copy and is moved along.
                return ZImageService::shared().generate(parameters, offlineMode, progressHandler, std::move(stopToken));
            },
        .isModelCached = [](ModelVariant modelVariant) { return ZImageService::shared().isModelCached(modelVariant); },
        .setCacheLimit = [](std::int64_t megabytes) { ZImageService::shared().setCacheLimit(megabytes); },
        .getModelCachePath = [] { return ZImageService::shared().getModelCachePath(); },
        .getModelCacheSize = [] { return ZImageService::shared().getModelCacheSize(); },
        .getCachedModelVariants = [] { return ZImageService::shared().getCachedModelVariants(); },
        .isControlNetCached = [] { return ZImageService::shared().isControlNetCached(); },
        .isControlNetCachedForModel =
            [](const std::string& modelId) { return ZImageService::shared().isControlNetCached(modelId); },
        .deleteModelCache = [] { ZImageService::shared().deleteModelCache(); },
        .unloadTransformerForMemoryOptimization =
            [] { ZImageService::shared().unloadTransformerForMemoryOptimization(); },
    };
}

// `decltype(generate)` takes the stub's type from the field, so it follows a change of signature.
// The cache path is only put together from the home folder, with no look at the disk: /home/me
// gives /home/me/.cache/huggingface/hub.
ZImageServiceClient ZImageServiceClient::test() {
    return {
        .generate = kit::store::unimplemented<decltype(generate)>("ZImageServiceClient.generate"),
        .isModelCached = [](ModelVariant) { return false; },
        .setCacheLimit = [](std::int64_t) {},
        .getModelCachePath =
            [] { return std::filesystem::path(QDir::homePath().toStdString()) / ".cache/huggingface/hub"; },
        .getModelCacheSize = [] { return std::int64_t{0}; },
        .getCachedModelVariants = [] { return std::vector<ModelVariant>{}; },
        .isControlNetCached = [] { return false; },
        .isControlNetCachedForModel = [](const std::string&) { return false; },
        .deleteModelCache = [] {},
        .unloadTransformerForMemoryOptimization = [] {},
    };
}

}  // namespace quorvane
