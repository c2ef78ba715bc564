#pragma once
// The plain text-to-image pipeline: one loaded model kept between requests,
// a prompt in, a PNG out. No control network, guide image or prompt cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "engine/lora/lora_configuration.h"
#include "engine/lora/lora_error.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/lora/lora_weights.h"
#include "engine/pipeline/z_image_generation_request.h"
#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/support/error.h"
#include "engine/support/z_image_model_configs.h"
#include "engine/tokenizer/qwen_tokenizer.h"
#include "kit/hub/hub_api.h"
#include "kit/log/logger.h"

namespace zimage {

class AutoencoderKL;
class QwenTextEncoder;
class ZImageTransformer2DModel;

class ZImagePipeline final {
public:
    /// One progress report: a stage and a position within it.
    struct GenerationProgress {
        enum class Stage {
            loadingModel,
            encodingText,
            loadingTransformer,
            loadingLoRA,
            denoising,
            loadingVAE,
            decoding,
            saving
        };

        /// The stage's display text ("Loading model", "Denoising", …).
        static std::string rawValue(Stage stage);
        /// The stage whose text is exactly `text` (case-sensitive), or nothing.
        static std::optional<Stage> stageFromRawValue(const std::string& text);

        Stage stage;
        int64_t stepIndex = 0;
        int64_t totalSteps = 0;

        /// stepIndex / totalSteps, or 0 when totalSteps < 1.
        double fractionCompleted() const;
        /// fractionCompleted × 100 truncated toward zero.
        int64_t percentComplete() const;

        bool operator==(const GenerationProgress&) const = default;
    };
    using ProgressHandler = std::function<void(const GenerationProgress&)>;

    /// The pipeline's own failures; only invalidDimensions carries a text.
    class PipelineError : public Error {
    public:
        enum class Kind {
            invalidDimensions,
            weightsMissing,
            loraError,
            notImplemented,
            tokenizerNotLoaded,
            textEncoderNotLoaded,
            transformerNotLoaded,
            vaeNotLoaded,
            modelNotLoaded,
        };
        static PipelineError invalidDimensions(std::string message) {
            return {Kind::invalidDimensions, message, message};
        }
        static PipelineError weightsMissing(std::string text) {
            return {Kind::weightsMissing, "weightsMissing: " + text, text};
        }
        /// Wraps the adapter loader's own error, which rides along as the cause.
        static PipelineError loraError(LoRAError cause) {
            PipelineError error(Kind::loraError, "loraError: " + cause.description(), {});
            error.loraCause_ = std::move(cause);
            return error;
        }
        static PipelineError notImplemented() { return {Kind::notImplemented, "notImplemented", {}}; }
        static PipelineError tokenizerNotLoaded() { return {Kind::tokenizerNotLoaded, "tokenizerNotLoaded", {}}; }
        static PipelineError textEncoderNotLoaded() { return {Kind::textEncoderNotLoaded, "textEncoderNotLoaded", {}}; }
        static PipelineError transformerNotLoaded() { return {Kind::transformerNotLoaded, "transformerNotLoaded", {}}; }
        static PipelineError vaeNotLoaded() { return {Kind::vaeNotLoaded, "vaeNotLoaded", {}}; }
        static PipelineError modelNotLoaded() { return {Kind::modelNotLoaded, "modelNotLoaded", {}}; }

        Kind kind() const { return kind_; }
        /// The message of invalidDimensions, the text of weightsMissing; empty otherwise.
        const std::string& message() const { return message_; }
        /// The adapter loader's error behind loraError; absent for the other kinds.
        const std::optional<LoRAError>& loraCause() const { return loraCause_; }

    private:
        PipelineError(Kind kind, std::string detail, std::string message)
            : Error({}, std::move(detail)),
              kind_(kind),
              message_(std::move(message)) {}
        Kind kind_;
        std::string message_;
        std::optional<LoRAError> loraCause_;
    };

    /// The default model: "Tongyi-MAI/Z-Image-Turbo" at revision "main".
    static const std::string defaultModelId;
    static const std::string defaultRevision;

    /// Loads nothing. The hub client is kept for the tokenizer's loading.
    ZImagePipeline(kit::log::Logger logger, std::shared_ptr<kit::hub::HubApi> hubApi = nullptr);
    ~ZImagePipeline();
    ZImagePipeline(const ZImagePipeline&) = delete;
    ZImagePipeline& operator=(const ZImagePipeline&) = delete;

    bool isLoaded() const { return isModelLoaded_; }
    bool hasLoRALoaded() const { return currentLoRA_.has_value(); }
    /// The configuration the applied adapter was loaded for.
    const std::optional<LoRAConfiguration>& loadedLoRAConfig() const { return currentLoRAConfig_; }
    /// Whether an adapter is applied dynamically (wrapped layers, base weights untouched).
    bool useDynamicLoRA() const { return useDynamicLoRA_; }

    /// Drops every loaded part (an applied adapter with them) and clears the buffer cache.
    void unloadModel();
    /// Takes the applied adapter off the transformer at once; nothing when none is applied.
    void unloadLoRA();
    /// Drops the transformer (and its adapter) only; the model still counts as
    /// loaded by name, and the next request for it loads the missing parts again.
    void unloadTransformer();

    /// Makes the model ready (absent: the default model). Reuses the tokenizer
    /// and VAE across a switch between the two Turbo models. Throws
    /// ModelResolutionError, configuration, weight and tokenizer errors unchanged,
    /// and IncompleteWeightsError when a network is left without some of its
    /// checkpoint tensors; a failed load stores none of the new model's parts.
    void loadModel(const std::optional<std::string>& modelSpec, const ProgressHandler& progressHandler = {});

    /// Applies a style adapter to the loaded transformer, replacing any other;
    /// the same source at the same scale is kept as it is. Throws
    /// transformerNotLoaded, loraError wrapping the loader's LoRAError, and the
    /// resolver's other errors unchanged.
    void loadLoRA(const LoRAConfiguration& configuration, const ProgressHandler& progressHandler = {});

    /// Generates and writes the PNG to request.outputPath; returns that path.
    std::filesystem::path generate(const ZImageGenerationRequest& request, const ProgressHandler& progressHandler = {},
                                   std::stop_token stopToken = {});
    /// Generates and returns the PNG bytes.
    std::vector<uint8_t> generateToMemory(const ZImageGenerationRequest& request,
                                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    /// The id the loaded model was asked for (default applied), when one is loaded.
    const std::optional<std::string>& loadedModelId() const { return loadedModelId_; }
    const std::optional<std::filesystem::path>& modelSnapshot() const { return modelSnapshot_; }

private:
    /// The prompt's embeddings E+ [1, L, D] and, when guidance is on, E− aligned to L.
    struct PromptEmbeddings {
        mlx::core::array positive;
        std::optional<mlx::core::array> negative;
    };

    /// The stages below in order: the image [1, 3, height, width] in 0…1.
    mlx::core::array generateCore(const ZImageGenerationRequest& request, const ProgressHandler& progressHandler,
                                  const std::stop_token& stopToken);
    /// Size, then the step count: nothing loads for a request that cannot run.
    static void validateRequest(const ZImageGenerationRequest& request);
    /// The requested model and style adapter, loaded or reused.
    void prepareModel(const ZImageGenerationRequest& request, const ProgressHandler& progressHandler);
    /// Prompt enhancement when asked for, then the embeddings (evaluated).
    PromptEmbeddings encodePrompts(const ZImageGenerationRequest& request);
    /// Starting noise, schedule and the denoising loop: the final latents [1, 16, h, w].
    mlx::core::array denoise(const ZImageGenerationRequest& request, const PromptEmbeddings& embeddings,
                             const ProgressHandler& progressHandler, const std::stop_token& stopToken);
    /// Whether every part a generation needs is held.
    bool hasAllParts() const;
    /// Forgets the applied adapter (its transformer is being dropped or cleared).
    void forgetLoRA();
    void report(const ProgressHandler& handler, GenerationProgress::Stage stage, int64_t index, int64_t total) const;

    kit::log::Logger logger_;
    std::shared_ptr<kit::hub::HubApi> hubApi_;
    std::optional<QwenTokenizer> tokenizer_;
    std::shared_ptr<QwenTextEncoder> textEncoder_;
    std::shared_ptr<ZImageTransformer2DModel> transformer_;
    std::shared_ptr<AutoencoderKL> vae_;
    std::optional<ZImageModelConfigs> modelConfigs_;
    std::optional<ZImageQuantizationManifest> quantManifest_;
    bool isModelLoaded_ = false;
    std::optional<std::string> loadedModelId_;
    std::optional<LoRAWeights> currentLoRA_;
    std::optional<LoRAConfiguration> currentLoRAConfig_;
    /// The applied adapter file's stamp, taken as it was read (see LoRAWeightLoader::fileStamp).
    std::optional<LoRAWeightLoader::FileStamp> currentLoRAStamp_;
    std::optional<std::filesystem::path> modelSnapshot_;
    bool useDynamicLoRA_ = false;
};

}  // namespace zimage
