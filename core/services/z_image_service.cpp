#include "core/services/z_image_service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <mlx/memory.h>
#include <sys/stat.h>

#include "core/models/control_image_config.h"
#include "core/models/zimage_service_error.h"
#include "core/utils/image_conversion.h"
#include "core/utils/number_format.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/model_resolution.h"
#include "kit/base/cancellation.h"
#include "kit/hub/hub_api.h"
#include "kit/hub/paths.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

/// The default model repository and revision of the engine.
const std::string& kDefaultModelId = zimage::ZImageRepository::id;
const std::string& kDefaultRevision = zimage::ZImageRepository::revision;
/// Files a model download fetches.
const std::vector<std::string> kModelFilePatterns{"*.json", "*.safetensors", "tokenizer/*"};
/// The older control-network repositories that the cache queries and deletion know.
const std::vector<std::string> kControlNetModelIds{ControlImageConfig::legacyControlnetWeights,
                                                   ControlImageConfig::legacyQuantized8bitControlnetWeights};
/// Control-context scale of a request without a guide image.
constexpr float kDefaultControlContextScale = 0.75f;

// Cache layouts of a repository id "owner/name".

/// <root>/models--owner--name
fs::path hubFolder(const fs::path& root, const std::string& modelId) {
    return root / kit::hub::cacheFolderName(modelId);
}

/// <root>/models/owner/name
fs::path legacyFolder(const fs::path& root, const std::string& modelId) { return root / "models" / modelId; }

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

/// Whether a ".safetensors" file (exact, case-sensitive extension) lies anywhere
/// below `folder`. Unreadable folders count as empty.
bool containsWeightFile(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        if (it->path().extension() == ".safetensors" && it->is_regular_file(statusError)) return true;
    }
    return false;
}

/// Step 1 of the cache test: a weight file in one of the hub layout's revision folders.
bool hubLayoutHoldsWeights(const fs::path& root, const std::string& modelId) {
    auto snapshots = hubFolder(root, modelId) / "snapshots";
    if (!isDirectory(snapshots)) return false;
    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (containsWeightFile(it->path())) return true;
    return false;
}

bool repositoryHoldsWeights(const fs::path& root, const std::string& modelId) {
    if (hubLayoutHoldsWeights(root, modelId)) return true;
    auto legacy = legacyFolder(root, modelId);
    return isDirectory(legacy) && containsWeightFile(legacy);
}

/// The twelve folders the size counts and the deletion removes, in order, each
/// repository's followed by what its downloads cut short left beside it; then what
/// the current control networks' downloads left.
std::vector<fs::path> cacheFolders(const fs::path& root) {
    std::vector<std::string> ids;
    for (ModelVariant variant : ModelVariant::allCases) ids.push_back(variant.rawValue());
    ids.insert(ids.end(), kControlNetModelIds.begin(), kControlNetModelIds.end());
    std::vector<fs::path> folders;
    const auto addLeftovers = [&](const std::string& id) {
        for (auto& leftover : kit::hub::abandonedDownloads(legacyFolder(root, id))) folders.push_back(leftover);
    };
    for (const auto& id : ids) {
        folders.push_back(hubFolder(root, id));
        folders.push_back(legacyFolder(root, id));
        addLeftovers(id);
    }
    // The current control networks stay, but what their failed or stopped downloads
    // left (whole files kept for a next attempt) counts and goes like the models'.
    addLeftovers(ControlImageConfig::defaultControlnetWeights);
    addLeftovers(ControlImageConfig::quantized8bitControlnetWeights);
    return folders;
}

bool isHidden(const fs::path& path) {
    auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

GenerationProgressInfo progressInfo(const zimage::ControlProgress& progress) {
    return GenerationProgressInfo{
        .stage = progress.stage,
        .stepIndex = progress.stepIndex,
        .totalSteps = progress.totalSteps,
        .fractionCompleted = progress.fractionCompleted,
        .downloadedBytes = 0,
        .totalBytes = 0,
        .enhancedPrompt = progress.enhancedPrompt,
    };
}

void validate(const GenerationParameters& parameters) {
    // A prompt of spaces passes: nothing is trimmed.
    if (parameters.prompt.empty()) throw ZImageServiceError::invalidParameters("Prompt cannot be empty");
    if (parameters.width < 64 || parameters.height < 64)
        throw ZImageServiceError::invalidParameters("Width and height must be at least 64 pixels");
    if (parameters.width > ZImageService::maximumDimension || parameters.height > ZImageService::maximumDimension)
        throw ZImageServiceError::invalidParameters(
            fmt::format("Width and height must be at most {} pixels", ZImageService::maximumDimension));
    if (parameters.steps < 1) throw ZImageServiceError::invalidParameters("Steps must be at least 1");
}

struct ControlnetChoice {
    std::optional<std::string> weights;
    std::optional<std::string> weightsFile;
};

/// The guide image's weights, else the built-in pair for inpainting, else none.
ControlnetChoice chooseControlnetWeights(const GenerationParameters& parameters) {
    if (parameters.controlImageConfig)
        return {parameters.controlImageConfig->controlnetWeights, parameters.controlImageConfig->controlnetWeightsFile};
    if (parameters.inpaintingConfig) {
        auto [weights, file] = ControlImageConfig::controlnetConfig(parameters.modelVariant);
        return {weights, file};
    }
    return {};
}

zimage::ZImageControlGenerationRequest::SharedBitmap sharedBitmap(const QImage& image) {
    if (image.isNull()) return nullptr;
    return std::make_shared<const zimage::Bitmap>(bitmapFromImage(image));
}

/// The request fields that both generation operations fill alike (the
/// file-form fields, output path and progress callback are left to the caller).
zimage::ZImageControlGenerationRequest baseRequest(const GenerationParameters& parameters,
                                                   const ControlnetChoice& controlnet,
                                                   std::optional<zimage::LoRAConfiguration> lora) {
    zimage::ZImageControlGenerationRequest request;
    request.prompt = parameters.prompt;
    request.negativePrompt = parameters.negativePrompt;
    if (parameters.controlImageConfig)
        request.controlImageCG = sharedBitmap(parameters.controlImageConfig->image.image());
    if (parameters.inpaintingConfig) {
        request.inpaintImageCG = sharedBitmap(parameters.inpaintingConfig->sourceImage.image());
        request.maskImageCG = sharedBitmap(parameters.inpaintingConfig->maskImage.image());
    }
    request.controlContextScale =
        parameters.controlImageConfig ? parameters.controlImageConfig->strength : kDefaultControlContextScale;
    request.width = parameters.width;
    request.height = parameters.height;
    request.steps = parameters.steps;
    request.guidanceScale = parameters.guidanceScale;
    request.seed = parameters.seed;
    request.model = parameters.modelVariant.rawValue();
    request.controlnetWeights = controlnet.weights;
    request.controlnetWeightsFile = controlnet.weightsFile;
    request.maxSequenceLength = parameters.maxSequenceLength;
    request.lora = std::move(lora);
    request.enhancePrompt = parameters.enhancePrompt;
    request.enhanceMaxTokens = parameters.enhanceMaxTokens;
    return request;
}

}  // namespace

ZImageService& ZImageService::shared() {
    static ZImageService instance(kit::log::Logger("quorvane.zimage"));
    return instance;
}

ZImageService::ZImageService(kit::log::Logger logger, GenerationPipelineFactory makePipeline)
    : logger_(std::move(logger)),
      makePipeline_(std::move(makePipeline)) {}

ZImageService::~ZImageService() = default;

GenerationPipeline& ZImageService::pipeline() {
    if (!pipeline_) pipeline_ = makePipeline_(logger_);
    return *pipeline_;
}

template <class Work>
auto ZImageService::runPipeline(Work&& work) {
    try {
        return work(pipeline());
    } catch (const kit::CancellationError& error) {
        // The user's own stop is no failure to log as one.
        logger_.info("Generation cancelled");
        throw ZImageServiceError::generationFailed(kit::describe(error));
    } catch (const std::exception& error) {
        logger_.error(std::string("Generation failed: ") + error.what());
        throw ZImageServiceError::generationFailed(kit::describe(error));
    } catch (...) {
        logger_.error("Generation failed: unknown error");
        throw ZImageServiceError::generationFailed("The operation couldn't be completed.");
    }
}

GeneratedImage ZImageService::generate(const GenerationParameters& parameters, bool offlineMode,
                                       const ProgressHandler& progressHandler, std::stop_token stopToken) {
    logger_.info("Starting generation with parameters: " + parameters.description() +
                 ", offlineMode: " + (offlineMode ? "true" : "false"));
    validate(parameters);

    // One request at a time, from the model download to the finished image.
    std::lock_guard lock(mutex_);
    try {
        // The download sees the request's stop token: Cancel, or quitting, ends it
        // within a second instead of after every file has arrived.
        const kit::CurrentStopTokenScope scope(stopToken);
        ensureModelDownloaded(parameters.modelVariant, offlineMode, progressHandler);
    } catch (const kit::CancellationError& error) {
        logger_.info("Model download cancelled");
        throw ZImageServiceError::generationFailed(kit::describe(error));
    } catch (const ZImageServiceError&) {
        throw;  // logged where it is raised
    } catch (const std::exception& error) {
        logger_.error("Model download failed: " + kit::describe(error));
        throw;
    }

    const auto controlnet = chooseControlnetWeights(parameters);
    if (offlineMode && controlnet.weights) {
        // Weights that name a file or folder on this machine need no download.
        std::error_code ec;
        const bool local = fs::exists(fs::path(*controlnet.weights), ec);
        if (!local && !isControlNetCached(*controlnet.weights)) {
            logger_.warning("ControlNet not cached and offline mode is enabled");
            throw ZImageServiceError::controlNetNotCachedOffline();
        }
    }

    // Offline, a style from the hub must be on this machine too: nothing is fetched.
    if (const auto& style = parameters.loraConfig;
        offlineMode && style && !style->localURL && style->huggingFaceId &&
        !isStyleCached(*style->huggingFaceId, style->filename)) {
        logger_.warning("Style not cached and offline mode is enabled");
        throw ZImageServiceError::styleNotCachedOffline(
            zimage::LoRASource::huggingFace(*style->huggingFaceId).displayName());
    }

    if (progressHandler)
        progressHandler(GenerationProgressInfo{
            .stage = "Starting...", .stepIndex = 0, .totalSteps = parameters.steps, .fractionCompleted = 0.0});

    auto lora = buildLoRAConfiguration(parameters.loraConfig);
    if (parameters.controlImageConfig)
        logger_.info("Using ControlNet with mode: " + parameters.controlImageConfig->mode.displayName() +
                     ", strength: " + formatShortest(parameters.controlImageConfig->strength));
    if (parameters.inpaintingConfig) logger_.info("Using inpainting mode");

    auto request = baseRequest(parameters, controlnet, std::move(lora));
    // Always set, so the pipeline reports the same way with or without a listener.
    request.progressCallback = [progressHandler](const zimage::ControlProgress& progress) {
        if (progressHandler) progressHandler(progressInfo(progress));
    };

    auto imageData =
        runPipeline([&](GenerationPipeline& pipeline) { return pipeline.generateToMemory(request, stopToken); });
    logger_.info(fmt::format("Generation complete ({} bytes)", imageData.size()));
    return GeneratedImage::fromGeneration(parameters, std::move(imageData));
}

fs::path ZImageService::generateToFile(const GenerationParameters& parameters, const fs::path& outputPath,
                                       std::stop_token stopToken) {
    logger_.info("Generating image to file: " + outputPath.string());
    std::lock_guard lock(mutex_);
    auto lora = buildLoRAConfiguration(parameters.loraConfig);
    auto request = baseRequest(parameters, chooseControlnetWeights(parameters), std::move(lora));
    request.outputPath = outputPath;
    return runPipeline([&](GenerationPipeline& pipeline) { return pipeline.generate(request, stopToken); });
}

void ZImageService::ensureModelDownloaded(ModelVariant modelVariant, bool offlineMode,
                                          const ProgressHandler& progressHandler) {
    if (isModelCached(modelVariant)) {
        logger_.info("Model already cached");
        return;
    }
    if (offlineMode) {
        logger_.warning("Model not cached and offline mode is enabled");
        throw ZImageServiceError::modelNotCachedOffline(modelVariant.displayName());
    }
    logger_.info("Model not cached, downloading...");
    if (progressHandler)
        progressHandler(GenerationProgressInfo{.stage = "Downloading",
                                               .stepIndex = 0,
                                               .totalSteps = 0,
                                               .fractionCompleted = 0.0,
                                               .downloadedBytes = 0,
                                               .totalBytes = 0});
    zimage::ModelResolution::ProgressHandler onDownload;
    if (progressHandler)
        onDownload = [progressHandler](const kit::hub::Progress& progress) {
            progressHandler(GenerationProgressInfo{.stage = "Downloading",
                                                   .stepIndex = 0,
                                                   .totalSteps = 0,
                                                   .fractionCompleted = progress.fractionCompleted,
                                                   .downloadedBytes = progress.completedUnitCount,
                                                   .totalBytes = progress.totalUnitCount});
        };
    // The snapshot's location is not needed: the pipeline resolves the model itself.
    zimage::ModelResolution::resolveOrDefault(modelVariant.rawValue(), kDefaultModelId, kDefaultRevision,
                                              kModelFilePatterns, onDownload);
    logger_.info("Model download complete");
}

std::optional<zimage::LoRAConfiguration> ZImageService::buildLoRAConfiguration(
    const std::optional<LoRAConfig>& from) const {
    if (!from) return std::nullopt;
    const auto suffix = " @ scale " + formatShortest(from->scale);
    const float scale = std::clamp(from->scale, 0.0f, 1.0f);
    if (from->localURL) {
        logger_.info("LoRA enabled (local): " + from->localURL->filename().string() + suffix);
        return zimage::LoRAConfiguration(zimage::LoRASource::local(*from->localURL), scale);
    }
    if (from->huggingFaceId) {
        logger_.info("LoRA enabled (HuggingFace): " + *from->huggingFaceId + suffix);
        return zimage::LoRAConfiguration(zimage::LoRASource::huggingFace(*from->huggingFaceId, from->filename), scale);
    }
    return std::nullopt;
}

// Model cache.

fs::path ZImageService::getModelCachePath() const { return zimage::ModelResolution::getHuggingFaceCacheDirectory(); }

bool ZImageService::isModelCached(ModelVariant modelVariant) const {
    return repositoryHoldsWeights(getModelCachePath(), modelVariant.rawValue());
}

bool ZImageService::isControlNetCached(const std::string& modelId) const {
    return repositoryHoldsWeights(getModelCachePath(), modelId);
}

bool ZImageService::isStyleCached(const std::string& id, const std::optional<std::string>& filename) const {
    return zimage::LoRAWeightLoader::isOnThisMachine(zimage::LoRASource::huggingFace(id, filename));
}

bool ZImageService::isControlNetCached() const {
    const auto root = getModelCachePath();
    return std::any_of(kControlNetModelIds.begin(), kControlNetModelIds.end(),
                       [&](const std::string& id) { return hubLayoutHoldsWeights(root, id); });
}

std::vector<ModelVariant> ZImageService::getCachedModelVariants() const {
    std::vector<ModelVariant> cached;
    for (ModelVariant variant : ModelVariant::allCases)
        if (isModelCached(variant)) cached.push_back(variant);
    return cached;
}

std::int64_t ZImageService::getModelCacheSize() const {
    // Hub snapshots are links into the repository's blobs: only regular files
    // count, each stored file (device and inode) once, and no link is followed.
    std::set<std::pair<dev_t, ino_t>> counted;
    std::int64_t total = 0;
    for (const auto& folder : cacheFolders(getModelCachePath())) {
        if (!isDirectory(folder)) continue;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (isHidden(it->path())) {
                std::error_code statusError;
                if (it->is_directory(statusError) && !it->is_symlink(statusError)) it.disable_recursion_pending();
                continue;
            }
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (counted.insert({info.st_dev, info.st_ino}).second) total += static_cast<std::int64_t>(info.st_size);
        }
    }
    return total;
}

void ZImageService::deleteModelCache() {
    // Waits for a running generation, so no model vanishes while it loads.
    std::lock_guard lock(mutex_);
    // A folder that cannot go does not keep the others: each is tried, and the
    // failures are told together at the end.
    std::vector<std::string> failures;
    std::string detail;
    const fs::path root = getModelCachePath();
    for (const auto& folder : cacheFolders(root)) {
        std::error_code ec;
        // A folder whose state cannot be told (a parent that cannot be read) is tried,
        // and its failure told, rather than passed over.
        const auto status = fs::symlink_status(folder, ec);
        if (fs::status_known(status) && !fs::exists(status)) continue;
        ec.clear();
        fs::remove_all(folder, ec);
        if (ec) {
            logger_.error("Could not delete model cache " + folder.string() + ": " + ec.message());
            failures.push_back(folder.lexically_relative(root).string() + " (" + ec.message() + ")");
            detail += (detail.empty() ? "" : "; ") + folder.string() + ": " + ec.message();
            continue;
        }
        logger_.info("Deleted model cache: " + folder.filename().string());
    }
    if (failures.empty()) return;
    std::string list;
    for (const auto& failure : failures) list += (list.empty() ? "" : ", ") + failure;
    throw quorvane::Error("Some downloaded models could not be deleted: " + list + ".", detail);
}

void ZImageService::setCacheLimit(std::int64_t megabytes) {
    constexpr std::int64_t bytesPerMegabyte = 1'048'576;
    const std::int64_t clamped =
        std::clamp<std::int64_t>(megabytes, 0, std::numeric_limits<std::int64_t>::max() / bytesPerMegabyte);
    mlx::core::set_cache_limit(static_cast<size_t>(clamped * bytesPerMegabyte));
    logger_.info(fmt::format("Buffer cache limit set to {}MB", megabytes));
}

void ZImageService::unloadTransformerForMemoryOptimization() {
    std::lock_guard lock(mutex_);
    pipeline().unloadTransformer();
    logger_.info("Transformer offloaded for memory optimization");
}

}  // namespace quorvane
