// The control pipeline's generation flow: the two entry operations and the
// stages they run in order (model, control network, style, prompt, guide
// images, starting noise, transformer restore, denoising, decoding).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/flow_match_scheduler.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/pipeline/pipeline_snapshot.h"
#include "engine/pipeline/pipeline_utilities.h"
#include "engine/pipeline/z_image_control_generation_request.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/pipeline/z_image_control_weights_mapping.h"
#include "engine/support/z_image_files.h"
#include "engine/util/qwen_image_io.h"
#include "engine/weights/z_image_weights_mapper.h"
#include "engine/weights/z_image_weights_mapping.h"
#include "kit/base/cancellation.h"
#include "kit/tokenizers/error.h"
#include "kit/base/text.h"
#include "kit/nn/packed_weights.h"
#include "kit/nn/scratch.h"
#include "kit/nn/shape_text.h"

namespace zimage {

namespace mx = mlx::core;

using kit::nn::shapeText;

namespace {

using Request = ZImageControlGenerationRequest;

const std::string& defaultModelId = ZImageRepository::id;
const std::string& defaultRevision = ZImageRepository::revision;
/// Free memory at which the transformer may stay loaded through prompt enhancement.
constexpr uint64_t enhancementMemoryThreshold = 6ull * 1024 * 1024 * 1024;

void report(const Request& request, const std::string& stage, int64_t stepIndex = 0, int64_t totalSteps = 0,
            double fraction = 0, std::optional<std::string> enhancedPrompt = std::nullopt) {
    if (request.progressCallback)
        request.progressCallback(ControlProgress{stage, stepIndex, totalSteps, fraction, std::move(enhancedPrompt)});
}

/// Evaluates every parameter of the networks kept between requests, one child
/// module at a time, checking for cancellation in between. The tensor library
/// records pending work on the streams of the thread that made it, and each
/// request may run on another thread: a kept network must hold no pending work
/// when a request ends, or a part the first request never ran (the VAE's encoder,
/// the control layers) fails when a later request on another thread first uses
/// it. Networks are loaded over zero views (`kit::nn::zerosView`), so a part that
/// received no weights (the control layers before a guided request) costs nothing.
void evaluateParameters(const std::vector<const kit::nn::Module*>& modules, std::vector<mx::array> arrays,
                        const std::stop_token& cancellation) {
    mx::eval(arrays);
    for (const auto* module : modules) {
        if (!module) continue;
        for (const auto& [path, child] : module->children()) {
            kit::checkCancellation(cancellation);
            std::vector<mx::array> parameters;
            if (child)
                for (auto& [name, array] : child->parameters()) parameters.push_back(array);
            mx::eval(parameters);
        }
        // The module's own parameters, besides its children's.
        std::vector<mx::array> rest;
        for (auto& [name, array] : module->parameters())
            if (!array.is_available()) rest.push_back(array);
        mx::eval(rest);
    }
}

/// Whether any parameter of `module` whose path starts with `prefix` has not
/// been read in yet.
bool holdsUnread(const kit::nn::Module& module, const std::string& prefix = "") {
    for (const auto& [path, array] : module.parameters())
        if (path.starts_with(prefix) && !array.is_available()) return true;
    return false;
}

/// The image of one request input: the bitmap when set, else the file when it
/// can be read and decoded; an unreadable file counts as no image.
ZImageControlGenerationRequest::SharedBitmap requestImage(const ZImageControlGenerationRequest::SharedBitmap& bitmap,
                                                          const std::optional<std::filesystem::path>& file) {
    if (bitmap) return bitmap;
    if (!file) return nullptr;
    try {
        std::ifstream in(*file, std::ios::binary);
        if (!in) return nullptr;
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::make_shared<const Bitmap>(Bitmap::decode(data));
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// The prompt stage's result.
struct PromptEmbeddings {
    mx::array prompt;
    std::optional<mx::array> negative;
};

/// The latent grid of a request. The transformer patches the latents two by
/// two, so each side is rounded down to an even count (at least 2); the decode
/// then resamples to the requested size.
struct LatentSize {
    int height;
    int width;
};

/// However a request ends, its working memory goes back: the kernels' scratch, the
/// tensor library's buffer cache (the decoder's buffers would otherwise stay while
/// the app is idle) and the C library's freed heaps.
struct ScratchRelease {
    ~ScratchRelease() {
        kit::nn::releaseScratch();
        giveFreedMemoryBack();
    }
};

LatentSize latentSize(const Request& request, int64_t divisor) {
    auto side = [divisor](int64_t pixels) {
        auto latent = std::max<int64_t>(pixels / divisor, 1);
        return int(std::max<int64_t>(latent - latent % 2, 2));
    };
    return {side(request.height), side(request.width)};
}

}  // namespace

struct ZImageControlPipeline::Generation {
    ZImageControlPipeline& p;
    const Request& request;

    bool guidanceRequested() const { return request.guidanceScale > 1.0f; }

    // Model step -----------------------------------------------------------

    void prepareModel() {
        auto modelId = request.model.value_or(defaultModelId);
        if (p.loadedModelId && *p.loadedModelId == modelId) {
            if (p.transformer) {
                p.logger.info("Reusing cached model " + modelId);
                return;
            }
            p.logger.info("Reloading transformer (cache preserved)...");
            if (!p.snapshot || !p.modelConfigs) throw ControlPipelineError::transformerNotLoaded();
            p.logger.info("Loading control transformer...");
            loadTransformer();
            return;
        }

        p.logger.info("Loading model " + modelId + "...");
        forgetModel();

        auto folder = PipelineSnapshot::prepare(request.model, defaultModelId, defaultRevision, p.logger);
        auto configs = ZImageModelConfigs::load(folder);
        configs.checkNetworksFit();
        ZImageWeightsMapper mapper(folder, p.logger);
        auto manifest = mapper.requireQuantizationManifest();  // none: a full-precision model
        if (manifest)
            p.logger.info(
                fmt::format("Loading quantized model (bits={}, group_size={})", manifest->bits, manifest->groupSize));
        p.snapshot = folder;
        p.modelConfigs = configs;
        p.quantManifest = manifest;

        p.logger.info("Loading tokenizer...");
        p.tokenizer = p.loadTokenizer(folder);

        p.logger.info("Loading VAE...");
        auto vae = std::make_shared<AutoencoderKL>(PipelineConfigurations::vae(configs.vae));
        vae->resetParametersToZeroViews();
        {
            auto weights = mapper.loadVAE(mx::bfloat16);
            ZImageWeightsMapping::applyVAE(weights, *vae, p.quantManifest, p.logger);
            ZImageWeightsMapping::verifyVAE(weights, *vae);
        }
        p.vae = vae;

        p.logger.info("Loading control transformer...");
        loadTransformer();
        p.loadedModelId = modelId;
    }

    /// Drops every part of the loaded model (and the packed forms of its weights).
    void forgetModel() {
        if (p.transformer) kit::nn::releasePackedWeights(*p.transformer);
        if (p.vae) kit::nn::releasePackedWeights(*p.vae);
        p.tokenizer.reset();
        p.textEncoder.reset();
        p.vae.reset();
        p.transformer.reset();
        p.modelConfigs.reset();
        p.quantManifest.reset();
        p.snapshot.reset();
        p.currentLoRA.reset();
        p.currentLoRAConfig.reset();
        p.cachedPromptEmbedding.reset();
        p.loadedModelId.reset();
        giveFreedMemoryBack();
    }

    /// Builds the control transformer from the held snapshot and fills its base
    /// weights; stored only once every base parameter holds its checkpoint tensor.
    void loadTransformer() {
        ZImageWeightsMapper mapper(*p.snapshot, p.logger);
        auto transformer = p.loadControlTransformer(*p.snapshot, p.modelConfigs->transformer);
        // The control network's parameters stay zero views until a request names its weights.
        transformer->resetParametersToZeroViews();
        {
            auto weights = mapper.loadTransformer(mx::bfloat16);
            ZImageControlWeightsMapping::applyControlTransformer(weights, *transformer, p.quantManifest, p.logger);
            ZImageWeightsMapping::verifyControlTransformer(weights, *transformer);
        }
        p.transformer = transformer;
        p.loadedControlnetWeightsId.reset();
        p.controlLayersQuantization.reset();  // a new transformer's control layers are plain
    }

    // Control-network and style steps ---------------------------------------

    void prepareControlnet() {
        if (!request.controlnetWeights) {
            if (p.loadedControlnetWeightsId) {
                p.clearControlnetWeights();
                p.loadedControlnetWeightsId.reset();
            }
            return;
        }
        const auto& spec = *request.controlnetWeights;
        if (p.loadedControlnetWeightsId == controlnetWeightsId()) {
            p.logger.info("Reusing cached controlnet weights");
            return;
        }
        p.logger.info("Loading controlnet weights from " + spec + "...");
        loadControlnet();
    }

    /// The loaded control network's name: its source and the file chosen in it.
    std::string controlnetWeightsId() const {
        return *request.controlnetWeights + "\n" + request.controlnetWeightsFile.value_or("");
    }

    void loadControlnet() {
        const auto& spec = *request.controlnetWeights;
        auto result =
            p.loadControlnetWeights(spec, request.controlnetWeightsFile, mx::bfloat16, request.progressCallback);
        if (!p.transformer) throw ControlPipelineError::transformerNotLoaded();
        // Control layers quantized for earlier weights cannot take weights of another
        // form (a layer is quantized once): they start again from plain layers.
        if (p.controlLayersQuantization && p.controlLayersQuantization != result.manifest) {
            p.logger.info("Control layers hold another quantization: reloading the control transformer...");
            p.unloadTransformer();
            loadTransformer();
        }
        if (result.manifest) p.controlLayersQuantization = result.manifest;
        try {
            ZImageControlWeightsMapping::applyControlnetWeights(result.weights, *p.transformer, result.manifest,
                                                                p.logger);
            ZImageWeightsMapping::verifyControlnet(result.weights, *p.transformer);
        } catch (...) {
            // The control network may now hold part of these weights over the
            // previous ones: zeroed, it counts as holding none, and the next
            // request that names weights loads them again.
            p.clearControlnetWeights();
            p.loadedControlnetWeightsId.reset();
            throw;
        }
        p.loadedControlnetWeightsId = controlnetWeightsId();
    }

    // Prompt stage ---------------------------------------------------------

    /// Whether the cached entry serves this request. An entry made without
    /// negative embeddings cannot serve a request that needs them.
    bool cacheServes(const CachedPromptEmbedding& entry) const {
        return entry.prompt == request.prompt && entry.negativePrompt == request.negativePrompt &&
               entry.maxSequenceLength == request.maxSequenceLength && entry.enhancePrompt == request.enhancePrompt &&
               entry.enhanceMaxTokens == request.enhanceMaxTokens &&
               (!guidanceRequested() || entry.negativeEmbeds.has_value());
    }

    PromptEmbeddings promptEmbeddings() {
        if (!p.snapshot || !p.modelConfigs || !p.tokenizer || !p.vae)
            throw ControlPipelineError::transformerNotLoaded();

        if (p.cachedPromptEmbedding && cacheServes(*p.cachedPromptEmbedding)) {
            const auto& entry = *p.cachedPromptEmbedding;
            p.logger.info("Reusing cached prompt embeddings");
            if (entry.enhancedPrompt) report(request, "Prompt enhanced", 0, 0, 0, entry.enhancedPrompt);
            return {entry.promptEmbeds, entry.negativeEmbeds};
        }

        if (request.enhancePrompt && p.transformer) {
            auto available = p.getAvailableMemory();
            auto mib = std::to_string(available >> 20);
            if (available >= enhancementMemoryThreshold) {
                p.logger.info("Sufficient memory (" + mib + "MB available), keeping transformer loaded");
            } else {
                p.logger.info("Low memory (" + mib + "MB available), offloading transformer before enhancement...");
                p.unloadTransformer();
            }
        }

        kit::checkCancellation(request.cancellation);
        report(request, "Loading text encoder");
        p.logger.info("Loading text encoder...");
        auto textEncoder =
            std::make_shared<QwenTextEncoder>(PipelineConfigurations::textEncoder(p.modelConfigs->textEncoder));
        {
            ZImageWeightsMapper mapper(*p.snapshot, p.logger);
            auto weights = mapper.loadTextEncoder(mx::bfloat16);
            ZImageWeightsMapping::applyTextEncoder(weights, *textEncoder, p.quantManifest, p.logger);
            ZImageWeightsMapping::verifyTextEncoder(weights, *textEncoder);
        }

        auto prompt = request.prompt;
        std::optional<std::string> enhancedPrompt;
        if (request.enhancePrompt) {
            report(request, "Enhancing prompt");
            enhancedPrompt = PipelineUtilities::enhancePrompt(request.prompt, *textEncoder, *p.tokenizer,
                                                              request.enhanceMaxTokens, p.logger);
            if (enhancedPrompt) {
                report(request, "Prompt enhanced", 0, 0, 0, enhancedPrompt);
                prompt = *enhancedPrompt;
            }
        }

        kit::checkCancellation(request.cancellation);
        const int tokenBudget =
            PipelineUtilities::promptTokenBudget(request.maxSequenceLength, p.modelConfigs->transformer);
        auto encode = [&](const std::string& text) {
            try {
                auto embeddings =
                    PipelineUtilities::encodePrompt(text, *p.tokenizer, *textEncoder, tokenBudget).embeddings;
                mx::eval(embeddings);
                return embeddings;
            } catch (const kit::CancellationError&) {
                throw;  // a cancel during the encoding is reported as such
            } catch (const kit::tokenizers::UnreadableTextError&) {
                throw;  // the prompt is at fault, and the error tells the user so
            } catch (const std::exception&) {
                throw ControlPipelineError::textEncoderNotLoaded();
            }
        };
        // Each encoding evaluated on its own: a cancel ends the stage after the one in progress.
        auto promptEmbeds = encode(prompt);
        std::optional<mx::array> negativeEmbeds;
        if (guidanceRequested()) {
            kit::checkCancellation(request.cancellation);
            auto negative = encode(request.negativePrompt.value_or(""));
            negativeEmbeds = PipelineUtilities::alignEmbeddings(negative, promptEmbeds.shape(1));
            mx::eval(*negativeEmbeds);
        }
        kit::checkCancellation(request.cancellation);
        // The encoder's weights go before the steps: held freed in the caches, they
        // would keep the encoder's size resident beside the transformer all through.
        textEncoder.reset();
        giveFreedMemoryBack();

        p.cachedPromptEmbedding = CachedPromptEmbedding{
            .prompt = request.prompt,
            .negativePrompt = request.negativePrompt,
            .maxSequenceLength = request.maxSequenceLength,
            .promptEmbeds = promptEmbeds,
            .negativeEmbeds = negativeEmbeds,
            .enhancePrompt = request.enhancePrompt,
            .enhanceMaxTokens = request.enhanceMaxTokens,
            .enhancedPrompt = enhancedPrompt,
        };
        p.logger.info("Text encoding complete, embeddings cached");
        return {promptEmbeds, negativeEmbeds};
    }

    // Guide images, starting noise, restore ---------------------------------

    std::optional<mx::array> controlContext(const LatentSize& size, int64_t divisor) {
        auto control = requestImage(request.controlImageCG, request.controlImage);
        auto inpaint = requestImage(request.inpaintImageCG, request.inpaintImage);
        auto mask = requestImage(request.maskImageCG, request.maskImage);
        if (!control && !inpaint && !mask) return std::nullopt;

        auto presence = [](const auto& image) { return image ? "true" : "false"; };
        p.logger.info(std::string("Building control context (control=") + presence(control) +
                      ", inpaint=" + presence(inpaint) + ", mask=" + presence(mask) + ")...");
        // The context is built at the latent grid's pixel size, so that it
        // matches the latents when a side was rounded down to even.
        auto context = p.buildControlContext(control.get(), inpaint.get(), mask.get(), *p.vae, p.modelConfigs->vae,
                                             size.height * divisor, size.width * divisor);
        mx::eval(context);
        p.logger.info("Control context built, shape: " + shapeText(context.shape()));
        return mx::astype(context, mx::bfloat16);
    }

    mx::array startingNoise(const LatentSize& size) const {
        std::optional<mx::array> key;
        if (request.seed) key = mx::random::key(*request.seed);
        // 16 channels for every released model; taken from the transformer so a
        // smaller model's latents match its own networks.
        int channels = int(p.modelConfigs->transformer.inChannels);
        return mx::random::normal({1, channels, size.height, size.width}, mx::float32, 0.0f, 1.0f, key);
    }

    void restoreTransformer() {
        p.logger.info("Reloading transformer after prompt encoding...");
        loadTransformer();
        if (request.controlnetWeights) {
            p.logger.info("Reloading controlnet weights...");
            loadControlnet();
        }
        if (request.lora) p.applyLoRAIfNeeded(request.lora);
    }

    // Denoising ------------------------------------------------------------

    mx::array denoise(mx::array latents, const FlowMatchEulerScheduler& scheduler, const PromptEmbeddings& embeddings,
                      const std::optional<mx::array>& context) {
        if (!p.transformer) throw ControlPipelineError::transformerNotLoaded();
        auto& transformer = *p.transformer;
        const auto steps = request.steps;
        p.logger.info("Running " + std::to_string(steps) + " denoising steps with control_context_scale=" +
                      kit::formatShortest(request.controlContextScale) + "...");

        const bool guidance = guidanceRequested() && embeddings.negative.has_value();
        auto promptBatch = guidance ? mx::concatenate({embeddings.prompt, *embeddings.negative}, 0) : embeddings.prompt;
        const auto& timesteps = scheduler.timestepValues();

        // Every step makes the same activations: from the second step on (the first
        // reads in the weights of a newly loaded network) their memory stays with the
        // process from step to step, and goes back before decoding.
        std::optional<kit::nn::HeldBuffers> heldBuffers;
        // A stop (Cancel, or quitting) ends a step between two of its blocks, not
        // after the whole step.
        const ZImageTransformerStem::AfterEachBlockScope stopBetweenBlocks(
            transformer, [&] { kit::checkCancellation(request.cancellation); });
        for (int64_t i = 0; i < steps; ++i) {
            kit::checkCancellation(request.cancellation);
            report(request, "Denoising", i, steps, double(i) / double(steps));

            auto t = PipelineUtilities::timestepInput(timesteps[size_t(i)]);  // [1]
            auto input = guidance ? mx::concatenate({latents, latents}, 0) : latents;
            auto output = transformer.forward(input, t, promptBatch, context, request.controlContextScale);
            auto prediction = guidance ? PipelineUtilities::combineGuidance(output, request.guidanceScale) : output;
            latents = scheduler.step(mx::negative(prediction), i, latents);
            mx::eval(latents);
            if (!heldBuffers) heldBuffers.emplace();
        }

        report(request, "Decoding", steps, steps, 1.0);
        p.logger.info("Denoising complete, decoding latents...");
        mx::clear_cache();
        kit::nn::releaseScratch();  // the steps' scratch is not the decoder's
        return latents;
    }

    /// The transformer's pad tokens: not parameters, read in along with them.
    std::vector<mx::array> padTokens() const {
        std::vector<mx::array> tokens;
        if (p.transformer)
            for (const auto& token : {p.transformer->xPadToken, p.transformer->capPadToken})
                if (token) tokens.push_back(*token);
        return tokens;
    }

    /// The kept networks' weights, read in only now: a model loaded by this
    /// request stays unread while the text encoder runs, so the two never hold
    /// memory at once.
    void settleNetworks() const {
        evaluateParameters({p.vae.get(), p.transformer.get()}, padTokens(), request.cancellation);
    }

    /// After a failure or a cancel nothing kept may hold pending work (see
    /// evaluateParameters), but reading in what this request loaded and never
    /// used would cost seconds and gigabytes before the failure is reported. A
    /// network with unread weights is dropped instead, to be loaded again by the
    /// request that needs it: the control network's weights by clearing it, the
    /// transformer as `unloadTransformer` does, the VAE with the whole model.
    void dropUnreadNetworks() {
        if (p.transformer && holdsUnread(*p.transformer, "control_")) {
            p.clearControlnetWeights();
            p.loadedControlnetWeightsId.reset();
            // Zero views of one element each: read in at no cost.
            std::vector<mx::array> zeros;
            for (const auto& [path, array] : p.transformer->parameters())
                if (path.starts_with("control_") && !array.is_available()) zeros.push_back(array);
            mx::eval(zeros);
        }
        if (p.transformer) {
            auto tokens = padTokens();
            if (holdsUnread(*p.transformer) ||
                std::any_of(tokens.begin(), tokens.end(), [](const auto& t) { return !t.is_available(); })) {
                p.unloadTransformer();
                p.loadedControlnetWeightsId.reset();
            }
        }
        if (p.vae && holdsUnread(*p.vae)) forgetModel();
    }

    /// Stages 2 to 10: the final latents of the request.
    mx::array run() {
        // Code below the stages that is not handed the token (the enhancement's
        // token loop) checks this thread's.
        kit::CurrentStopTokenScope scope(request.cancellation);
        try {
            return runStages();
        } catch (...) {
            try {
                dropUnreadNetworks();
            } catch (...) {
                // The request's own failure is the one to report.
            }
            throw;
        }
    }

    mx::array runStages() {
        kit::checkCancellation(request.cancellation);
        prepareModel();
        kit::checkCancellation(request.cancellation);
        prepareControlnet();
        p.applyLoRAIfNeeded(request.lora);

        auto embeddings = promptEmbeddings();
        settleNetworks();

        const auto divisor = p.modelConfigs->vae.latentDivisor();
        const auto size = latentSize(request, divisor);
        auto context = controlContext(size, divisor);
        kit::checkCancellation(request.cancellation);
        auto latents = startingNoise(size);
        FlowMatchEulerScheduler scheduler(
            request.steps, p.modelConfigs->scheduler,
            PipelineUtilities::shiftFor(p.modelConfigs->scheduler, int64_t(size.height) * size.width));

        if (!p.transformer) {
            restoreTransformer();
            settleNetworks();
        }
        return denoise(latents, scheduler, embeddings, context);
    }

    mx::array decode(const mx::array& latents) const {
        kit::checkCancellation(request.cancellation);
        if (!p.vae) throw ControlPipelineError::vaeNotLoaded();
        const kit::CurrentStopTokenScope scope(request.cancellation);  // checked between the decoder's blocks
        return PipelineUtilities::decodeLatents(latents, *p.vae, int(request.height), int(request.width));
    }
};

std::vector<uint8_t> ZImageControlPipeline::generateToMemory(const ZImageControlGenerationRequest& request) {
    std::lock_guard lock(requestMutex_);
    ScratchRelease releaseScratch;
    logger.info("Requested Z-Image control generation (to memory)");
    Generation generation{*this, request};
    auto image = generation.decode(generation.run());
    auto data = QwenImageIO::imageData(image);
    logger.info("Generated image data (" + std::to_string(data.size()) + " bytes)");
    return data;
}

std::filesystem::path ZImageControlPipeline::generate(const ZImageControlGenerationRequest& request) {
    std::lock_guard lock(requestMutex_);
    ScratchRelease releaseScratch;
    logger.info("Requested Z-Image control generation");
    Generation generation{*this, request};
    auto latents = generation.run();
    if (!request.outputPath) throw ControlPipelineError::outputPathRequired();
    QwenImageIO::saveImage(generation.decode(latents), *request.outputPath);
    logger.info("Wrote image to " + request.outputPath->string());
    return *request.outputPath;
}

}  // namespace zimage
