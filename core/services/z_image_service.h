#pragma once
// The application's one door into the model engine: checks a request, makes
// sure its model is in the hub cache (downloading it unless offline), chooses
// the control-network weights, converts the style, runs the control pipeline
// and wraps the PNG bytes into a record. It also answers questions about the
// model files in the hub cache and deletes them.
//
// Requests run one at a time: a second generation waits until the first has
// ended, and so do a cache deletion and the transformer unload, so that two
// requests never share the one pipeline and no files vanish under a running
// generation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/models/generated_image.h"
#include "core/models/generation_parameters.h"
#include "core/models/generation_progress_info.h"
#include "core/models/lora_config.h"
#include "core/models/model_variant.h"
#include "core/services/generation_pipeline.h"
#include "engine/lora/lora_configuration.h"
#include "kit/log/logger.h"

namespace quorvane {

class ZImageService {
public:
    /// Receives each progress report, on whatever thread delivers it.
    using ProgressHandler = std::function<void(const GenerationProgressInfo&)>;

    /// The largest width or height a request may ask for. Guide pictures are
    /// fitted to this size too; anything larger would not fit in memory.
    static constexpr std::int64_t maximumDimension = 2048;

    /// The one instance of the process, logging as "quorvane.zimage".
    static ZImageService& shared();

    /// The pipeline is made by `makePipeline` on first use, with this logger.
    explicit ZImageService(kit::log::Logger logger, GenerationPipelineFactory makePipeline = makeControlPipeline);
    ZImageService(const ZImageService&) = delete;
    ZImageService& operator=(const ZImageService&) = delete;
    ~ZImageService();

    /// Generates one image. Throws `ZImageServiceError` (invalidParameters,
    /// modelNotCachedOffline, controlNetNotCachedOffline, styleNotCachedOffline,
    /// generationFailed) or,
    /// for a failed model download, the model resolution's error unchanged.
    /// A stop requested on `stopToken` ends the pipeline at its next denoising
    /// step and is reported as generationFailed.
    GeneratedImage generate(const GenerationParameters& parameters, bool offlineMode,
                            const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    /// Generates one image into a PNG file at `outputPath` and returns the
    /// pipeline's location of it. No validation, download or offline checks.
    std::filesystem::path generateToFile(const GenerationParameters& parameters,
                                         const std::filesystem::path& outputPath, std::stop_token stopToken = {});

    // Model cache.

    /// The hub cache root (HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub);
    /// neither created nor checked.
    std::filesystem::path getModelCachePath() const;
    /// Whether the variant's repository holds a weight file in either cache layout.
    bool isModelCached(ModelVariant modelVariant) const;
    /// Whether the repository holds a weight file in either cache layout.
    bool isControlNetCached(const std::string& modelId) const;
    /// Whether one of the two older control-network repositories holds a weight
    /// file in the hub layout.
    bool isControlNetCached() const;
    /// Whether a hub style (`id`, with an optional ":revision") is on this machine:
    /// the id names a folder here, or a cached snapshot of the repository holds
    /// `filename` (any weight file when no name is given).
    bool isStyleCached(const std::string& id, const std::optional<std::string>& filename) const;
    /// The cached variants, in declaration order.
    std::vector<ModelVariant> getCachedModelVariants() const;
    /// Bytes of the model folders: each stored file counted once, hidden entries
    /// and links counting nothing.
    std::int64_t getModelCacheSize() const;
    /// Removes the model folders (both layouts of the four variants and of the
    /// two older control networks), after any running generation has ended.
    /// A folder that cannot be removed leaves the others to be tried; then an
    /// `Error` names each one that stayed and why.
    void deleteModelCache();
    /// Sets the tensor library's buffer-cache limit; a negative count counts as 0.
    void setCacheLimit(std::int64_t megabytes);
    /// Unloads the pipeline's transformer (making the pipeline when there is none yet).
    void unloadTransformerForMemoryOptimization();

private:
    void ensureModelDownloaded(ModelVariant modelVariant, bool offlineMode, const ProgressHandler& progressHandler);
    std::optional<zimage::LoRAConfiguration> buildLoRAConfiguration(const std::optional<LoRAConfig>& from) const;
    /// The pipeline, made on first use; call with `mutex_` held.
    GenerationPipeline& pipeline();
    /// Runs `work` on the pipeline; any failure is logged and becomes generationFailed.
    template <class Work>
    auto runPipeline(Work&& work);

    kit::log::Logger logger_;
    GenerationPipelineFactory makePipeline_;
    std::unique_ptr<GenerationPipeline> pipeline_;
    /// Held for the whole of a generation, a cache deletion or an unload.
    std::mutex mutex_;
};

}  // namespace quorvane
