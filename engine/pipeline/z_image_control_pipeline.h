#pragma once
// The pipeline every generation of the application runs through: it keeps the
// loaded model's parts (tokenizer, VAE, control transformer with its control
// network), configurations and quantization manifest, the active style adapter
// and the last prompt's embeddings between requests, and builds the control
// context from guide, inpainting and mask images.
//
// Generation requests hold a lock for their whole run, so a second one waits for
// the first; the other operations take no lock and expect to be called one at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mlx/mlx.h>

#include "engine/lora/lora_configuration.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/lora/lora_weights.h"
#include "engine/pipeline/control_pipeline_error.h"
#include "engine/pipeline/control_progress.h"
#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/support/z_image_model_configs.h"
#include "engine/tokenizer/qwen_tokenizer.h"
#include "engine/util/bitmap.h"
#include "kit/log/logger.h"

namespace kit::hub {
class HubApi;
}

namespace zimage {

namespace mx = mlx::core;

class AutoencoderKL;
class QwenTextEncoder;
class ZImageControlTransformer2DModel;
class ZImageControlTransformerBlock;
struct ZImageControlGenerationRequest;

/// The memory this process can still take right now (`kit::availableMemory`:
/// MemAvailable, or the room under its cgroup limit where lower); 0 on failure.
uint64_t systemFreeMemory();
/// Returns freed memory (a dropped network's, a finished request's) to the system:
/// the tensor library's buffer cache and what the C library holds freed.
void giveFreedMemoryBack();

/// What the control pipeline keeps between requests. Private to the pipeline;
/// tests reach it through `ZImageControlPipeline::stateForTesting`.
struct ControlPipelineState {
    /// The last prompt's embeddings, reused while every key field is equal.
    struct CachedPromptEmbedding {
        std::string prompt;
        std::optional<std::string> negativePrompt;
        int64_t maxSequenceLength = 0;
        mx::array promptEmbeds;
        std::optional<mx::array> negativeEmbeds;
        bool enhancePrompt = false;
        int64_t enhanceMaxTokens = 0;
        std::optional<std::string> enhancedPrompt;
    };

    kit::log::Logger logger;
    std::shared_ptr<kit::hub::HubApi> hubApi;
    std::optional<QwenTokenizer> tokenizer{};
    std::shared_ptr<QwenTextEncoder> textEncoder{};  // never held by the generation flow
    std::shared_ptr<AutoencoderKL> vae{};
    std::shared_ptr<ZImageControlTransformer2DModel> transformer{};
    std::optional<ZImageModelConfigs> modelConfigs{};
    std::optional<ZImageQuantizationManifest> quantManifest{};  // absent for full-precision models
    std::optional<std::filesystem::path> snapshot{};
    std::optional<std::string> loadedModelId{};
    std::optional<std::string> loadedControlnetWeightsId{};
    /// The quantization the transformer's control layers were given (absent: plain layers).
    std::optional<ZImageQuantizationManifest> controlLayersQuantization{};
    std::optional<LoRAWeights> currentLoRA{};  // set and cleared with currentLoRAConfig
    std::optional<LoRAConfiguration> currentLoRAConfig{};
    /// The applied adapter file's stamp, taken as it was read (see LoRAWeightLoader::fileStamp).
    std::optional<LoRAWeightLoader::FileStamp> currentLoRAStamp{};
    std::optional<CachedPromptEmbedding> cachedPromptEmbedding{};
};

class ZImageControlPipeline : private ControlPipelineState {
public:
    using CachedPromptEmbedding = ControlPipelineState::CachedPromptEmbedding;
    using PipelineError = ControlPipelineError;
    using Weights = std::map<std::string, mx::array>;
    using ProgressCallback = std::function<void(const ControlProgress&)>;
    /// Answers the memory available to the process in bytes (0 when it cannot tell).
    using AvailableMemoryProbe = std::function<uint64_t()>;

    /// Control-network tensors by checkpoint name, and the manifest when they are quantized.
    struct ControlnetWeightsResult {
        Weights weights;
        std::optional<ZImageQuantizationManifest> manifest;
    };

    /// Control blocks sit at base layers 0, 2, …, 28 and control refiner blocks at
    /// noise-refiner places 0 and 1; the control context has 33 channels.
    static const std::vector<int64_t> controlLayersPlaces;
    static const std::vector<int64_t> controlRefinerLayersPlaces;
    static constexpr int64_t controlInDim = 33;

    /// Stores the two; every part starts absent and nothing is loaded. The available
    /// memory is read with `systemFreeMemory` unless a probe is given.
    ZImageControlPipeline(kit::log::Logger logger, std::shared_ptr<kit::hub::HubApi> hubApi = nullptr,
                          AvailableMemoryProbe availableMemoryProbe = {});
    virtual ~ZImageControlPipeline();
    ZImageControlPipeline(const ZImageControlPipeline&) = delete;
    ZImageControlPipeline& operator=(const ZImageControlPipeline&) = delete;

    // Model parts.

    /// The tokenizer of the snapshot's "tokenizer" folder; its errors pass through. Not stored.
    QwenTokenizer loadTokenizer(const std::filesystem::path& snapshot) const;
    /// A control transformer with fresh parameters: the base configuration's
    /// thirteen fields plus the control layout above. The snapshot is not read.
    std::shared_ptr<ZImageControlTransformer2DModel> loadControlTransformer(
        const std::filesystem::path& snapshot, const ZImageTransformerConfig& config) const;
    /// Drops the transformer and the style adapter with it (and every packed form
    /// of its weights), clears the tensor library's buffer cache and logs; the
    /// model stays recorded as loaded.
    void unloadTransformer();
    /// Memory available to the process in bytes (not only free pages: the page
    /// cache the system gives back on demand counts); 0 when it cannot be read.
    uint64_t getAvailableMemory() const;

    // Style adapter and control-network clearing.

    /// Makes the applied style adapter match `config` (absent: none): the same
    /// source and scale are kept, anything else replaces the adapter. Throws
    /// transformerNotLoaded without a transformer; the adapter loader's errors
    /// pass through, leaving no adapter applied.
    void applyLoRAIfNeeded(const std::optional<LoRAConfiguration>& config);
    /// Removes the applied adapter, if any, and clears the buffer cache.
    void unloadLoRA();
    bool hasLoRALoaded() const { return currentLoRA.has_value(); }
    const std::optional<LoRAConfiguration>& loadedLoRAConfig() const { return currentLoRAConfig; }
    /// Overwrites every parameter of the control network with zeros, so that it
    /// contributes nothing; quantized layers lose their scales and offsets too.
    /// The zeros are views of one element: the control layers' memory, and that
    /// of their packed forms, is given back.
    void clearControlnetWeights();
    static void zeroOutControlTransformerBlock(ZImageControlTransformerBlock& block);

    // Control context.

    /// `image` as 8-bit RGBA of the same size (alpha kept straight; the tensor
    /// conversion premultiplies it), or nothing for a malformed bitmap.
    static std::optional<Bitmap> convertToRGBA(const Bitmap& image);
    /// 1.0 where the mean of the channels of `rgb` [B, C, H, W] is at or above
    /// one half, else 0.0: float32 [B, 1, H, W].
    static mx::array binaryMask(const mx::array& rgb);
    /// The mask resampled (nearest) to the latent size, made binary: float32 [1, 1, latentH, latentW].
    static mx::array processMaskToLatent(const Bitmap& mask, int latentH, int latentW);
    /// The control context, float32 [1, 33, 1, latentH, latentW]: guide latents,
    /// 1 − mask, inpainting latents (the region to regenerate blanked); absent
    /// inputs give zeros. Throws controlImageLoadFailed or QwenImageIOError.
    static mx::array buildControlContext(const Bitmap* controlImage, const Bitmap* inpaintImage,
                                         const Bitmap* maskImage, const AutoencoderKL& vae,
                                         const ZImageVAEConfig& vaeConfig, int64_t targetHeight, int64_t targetWidth);

    // Generation.

    /// Runs the request and writes the PNG to its output path, which it returns.
    virtual std::filesystem::path generate(const ZImageControlGenerationRequest& request);
    /// Runs the request and returns the PNG bytes.
    virtual std::vector<uint8_t> generateToMemory(const ZImageControlGenerationRequest& request);

    // Control-network weights.

    /// Weights from a local ".safetensors" file, a local folder or a hub id
    /// ("owner/name[:revision]"), downloading into the hub cache when needed.
    /// Throws weightsMissing, ModelResolutionError or the readers' errors.
    ControlnetWeightsResult loadControlnetWeights(const std::string& controlnetSpec,
                                                  const std::optional<std::string>& preferredFile, mx::Dtype dtype,
                                                  const ProgressCallback& progressCallback = {}) const;
    /// The folder's ".safetensors" files (only `preferredFile` when given) and
    /// its "controlnet_quantization.json".
    ControlnetWeightsResult loadControlnetFromDirectory(const std::filesystem::path& directory, mx::Dtype dtype,
                                                        const std::optional<std::string>& preferredFile) const;
    /// Every tensor of one file (read from it when first evaluated), converted to
    /// `dtype` except, with `preserveQuantized`, packed weights and their scales and offsets.
    /// Without it, a file holding quantized tensors is refused (weightsMissing).
    Weights loadSafetensorsFile(const std::filesystem::path& url, mx::Dtype dtype, bool preserveQuantized) const;

    /// The state kept between requests, for tests only.
    ControlPipelineState& stateForTesting() { return *this; }

private:
    /// The generation flow's stages (z_image_control_pipeline_generation.cpp).
    struct Generation;

    AvailableMemoryProbe availableMemoryProbe_;
    /// Held for the whole of a request: one that arrives while another (even a
    /// cancelled one) is still running waits for it.
    std::mutex requestMutex_;
};

}  // namespace zimage
