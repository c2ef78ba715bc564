/*
 * Turns a text prompt into an image and keeps the loaded networks in memory between requests. Both
 * public generate methods go through generateCore, which validates the request, prepares model and
 * adapter, encodes the prompts, denoises the latents and decodes them; they differ only in how the
 * image is delivered. The parts are shared member state: loading builds new ones in local
 * variables and stores them together at the end. The adapter record belongs to the current
 * transformer and has to be dropped whenever that transformer is. Progress handlers and stop
 * tokens are passed down through the calls.
 */
#include "engine/pipeline/z_image_pipeline.h"

#include <optional>

#include <mlx/memory.h>

#include "engine/lora/lora_applicator.h"
#include "engine/lora/lora_weight_loader.h"
#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/flow_match_scheduler.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/pipeline/pipeline_snapshot.h"
#include "engine/pipeline/pipeline_utilities.h"
#include "engine/support/z_image_files.h"
#include "engine/util/qwen_image_io.h"
#include "engine/weights/z_image_weights_mapper.h"
#include "engine/weights/z_image_weights_mapping.h"
#include "kit/base/cancellation.h"
#include "kit/base/text.h"
#include "kit/nn/packed_weights.h"
#include "kit/nn/scratch.h"

namespace zimage {

namespace mx = mlx::core;
using Stage = ZImagePipeline::GenerationProgress::Stage;

const std::string ZImagePipeline::defaultModelId = ZImageRepository::id;
const std::string ZImagePipeline::defaultRevision = ZImageRepository::revision;

namespace {

/// The two Turbo models share their tokenizer and VAE.
bool isTurboModel(const std::string& id) { return id == ZImageRepository::id || id == "velko/Z-Image-Turbo-8bit"; }

/// Images and latents are sized in multiples of this, whatever the model.
constexpr int64_t sizeMultiple = 16;
/// A prompt's embeddings [1, L, D]; any failure of the model is textEncoderNotLoaded
/// (a prompt the tokenizer cannot read passes through: it says what is wrong).
mx::array encodeOrFail(const std::string& prompt, const QwenTokenizer& tokenizer, const QwenTextEncoder& encoder,
                       int64_t maxLength) {
    try {
        return PipelineUtilities::encodePrompt(prompt, tokenizer, encoder, int(maxLength)).embeddings;
    } catch (const Error&) {
        throw ZImagePipeline::PipelineError::textEncoderNotLoaded();
    }
}

}  // namespace

// MARK: progress

std::string ZImagePipeline::GenerationProgress::rawValue(Stage stage) {
    // These texts are also what stageFromRawValue parses, so changing one changes which strings it
    // accepts. The return after the switch is reached only by a value outside the enumeration.
    switch (stage) {
        case Stage::loadingModel: return "Loading model";
        case Stage::encodingText: return "Encoding text";
        case Stage::loadingTransformer: return "Loading transformer";
        case Stage::loadingLoRA: return "Loading LoRA";
        case Stage::denoising: return "Denoising";
        case Stage::loadingVAE: return "Loading VAE";
        case Stage::decoding: return "Decoding";
        case Stage::saving: return "Saving";
    }
    return {};
}

// Compares the text exactly, case included, with rawValue of each listed stage. A new stage must
// be added to this list as well, or its text gives nullopt.
std::optional<Stage> ZImagePipeline::GenerationProgress::stageFromRawValue(const std::string& text) {
    for (auto s : {Stage::loadingModel, Stage::encodingText, Stage::loadingTransformer, Stage::loadingLoRA,
                   Stage::denoising, Stage::loadingVAE, Stage::decoding, Stage::saving})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

// A total below 1 gives 0 instead of a division by zero. Step 3 of 8 gives 0.375.
double ZImagePipeline::GenerationProgress::fractionCompleted() const {
    return totalSteps >= 1 ? double(stepIndex) / double(totalSteps) : 0.0;
}

// The cast drops the fraction: step 3 of 8 is 37.5 and is reported as 37.
int64_t ZImagePipeline::GenerationProgress::percentComplete() const {
    return totalSteps >= 1 ? int64_t(fractionCompleted() * 100.0) : 0;
}

// MARK: loading

ZImagePipeline::ZImagePipeline(kit::log::Logger logger, std::shared_ptr<kit::hub::HubApi> hubApi)
    : logger_(std::move(logger)),
      hubApi_(std::move(hubApi)) {}

ZImagePipeline::~ZImagePipeline() = default;

// An empty handler is allowed and skipped. The handler runs on the calling thread, so a slow one
// holds up the generation.
void ZImagePipeline::report(const ProgressHandler& handler, Stage stage, int64_t index, int64_t total) const {
    if (handler) handler(GenerationProgress{stage, index, total});
}

// This is a stricter test than isModelLoaded_: after unloadTransformer that flag is still true
// while this returns false, which makes the next request load the model again.
bool ZImagePipeline::hasAllParts() const { return tokenizer_ && textEncoder_ && transformer_ && vae_ && modelConfigs_; }

// Drops only the records and does not touch the transformer, so the caller must have cleared the
// deltas from it or be discarding it. The file stamp may stay, as it counts only together with the
// configuration, which is reset here.
void ZImagePipeline::forgetLoRA() {
    currentLoRA_.reset();
    currentLoRAConfig_.reset();
    useDynamicLoRA_ = false;
}

// Packed weights are released while the modules still exist, since the calls need them. The cache
// is cleared last because MLX keeps the buffers of freed arrays in it; clearing it before the
// resets would miss the memory they give up.
void ZImagePipeline::unloadModel() {
    if (transformer_) kit::nn::releasePackedWeights(*transformer_);
    if (vae_) kit::nn::releasePackedWeights(*vae_);
    tokenizer_.reset();
    textEncoder_.reset();
    transformer_.reset();
    vae_.reset();
    modelConfigs_.reset();
    quantManifest_.reset();
    loadedModelId_.reset();
    forgetLoRA();
    modelSnapshot_.reset();
    isModelLoaded_ = false;
    mx::clear_cache();
    logger_.info("Model unloaded from memory");
}

// Detaches the deltas from the transformer before the records go. The base weights were not
// altered, so nothing has to be loaded again, and without an adapter the call does nothing.
void ZImagePipeline::unloadLoRA() {
    if (!currentLoRA_) return;
    if (transformer_) LoRAApplicator::clearDynamicLoRA(*transformer_, &logger_);
    forgetLoRA();
    mx::clear_cache();
    logger_.info("LoRA unloaded (instant)");
}

// The loaded flag and model id stay set, so the next loadModel for this id finds a part missing
// and rebuilds, with the tokenizer and VAE reused. The adapter's deltas disappear with the
// transformer and need no clearing.
void ZImagePipeline::unloadTransformer() {
    if (transformer_) kit::nn::releasePackedWeights(*transformer_);
    transformer_.reset();
    forgetLoRA();
    mx::clear_cache();
    logger_.info("Transformer unloaded for memory optimization");
}

// Returns at once if the same model is complete; otherwise it frees what does not fit the new
// model, builds the missing parts and stores them. The text encoder and transformer are rebuilt on
// each load that gets this far, even if one of them is still held.
void ZImagePipeline::loadModel(const std::optional<std::string>& modelSpec, const ProgressHandler& progressHandler) {
    const std::string id = modelSpec.value_or(defaultModelId);
    // An empty loadedModelId_ compares unequal to any id.
    const bool sameModel = isModelLoaded_ && loadedModelId_ == id;
    if (sameModel && hasAllParts()) {
        logger_.info("Model already loaded, skipping load");
        return;
    }
    // The same model with parts missing (its transformer was unloaded, or a
    // switch away from it failed half-way) loads them again below, reusing
    // the tokenizer and VAE it still holds.
    if (isModelLoaded_ && !sameModel) {
        if (isTurboModel(loadedModelId_.value_or("")) && isTurboModel(id)) {
            logger_.info("Switching Z-Image variant, preserving VAE and tokenizer");
            // The old networks are let go before the new ones are built, so both sets are not held
            // at once. If the load then fails, the flag and the old id remain but hasAllParts is
            // false, so a request for either model loads again.
            textEncoder_.reset();
            transformer_.reset();
            forgetLoRA();
        } else {
            logger_.info("Different model requested, unloading current model");
            unloadModel();
        }
    }

    logger_.info("Loading model: " + id);
    report(progressHandler, Stage::loadingModel, 0, 1);
    auto snapshot = PipelineSnapshot::prepare(id, defaultModelId, defaultRevision, logger_);
    auto configs = ZImageModelConfigs::load(snapshot);
    // Checked before any weights are loaded, so configurations that do not fit fail early.
    configs.checkNetworksFit();
    ZImageWeightsMapper mapper(snapshot, logger_);
    auto manifest = mapper.requireQuantizationManifest();
    if (manifest)
        logger_.info(
            fmt::format("Loading quantized model (bits={}, group_size={})", manifest->bits, manifest->groupSize));

    // Every part is built and verified before any is stored: a load that fails
    // leaves no part of the new model behind, and the next request loads again.
    std::optional<QwenTokenizer> tokenizer;
    // A tokenizer still held here comes from the same model or from the other Turbo model, since
    // any other switch went through unloadModel. The same holds for the VAE below.
    if (tokenizer_) {
        logger_.info("Reusing cached tokenizer");
    } else {
        report(progressHandler, Stage::encodingText, 0, 1);
        logger_.info("Loading tokenizer...");
        tokenizer = QwenTokenizer::load(snapshot / "tokenizer");
    }

    logger_.info("Loading text encoder...");
    auto textEncoder = std::make_shared<QwenTextEncoder>(PipelineConfigurations::textEncoder(configs.textEncoder, 0));
    {
        // The inner scope drops the weights map before the next network's weights are loaded. The
        // check comes after the assignment because it compares the filled module with the
        // checkpoint.
        auto weights = mapper.loadTextEncoder(mx::bfloat16);
        ZImageWeightsMapping::applyTextEncoder(weights, *textEncoder, manifest, logger_);
        ZImageWeightsMapping::verifyTextEncoder(weights, *textEncoder);
    }

    report(progressHandler, Stage::loadingTransformer, 0, 1);
    logger_.info("Loading transformer...");
    auto transformer = std::make_shared<ZImageTransformer2DModel>(configs.transformer);
    {
        auto weights = mapper.loadTransformer(mx::bfloat16);
        ZImageWeightsMapping::applyTransformer(weights, *transformer, manifest, logger_);
        ZImageWeightsMapping::verifyTransformer(weights, *transformer);
    }

    std::shared_ptr<AutoencoderKL> vae;
    if (vae_) {
        logger_.info("Reusing cached VAE");
    } else {
        report(progressHandler, Stage::loadingVAE, 0, 1);
        logger_.info("Loading VAE...");
        vae = std::make_shared<AutoencoderKL>(PipelineConfigurations::vae(configs.vae));
        auto weights = mapper.loadVAE(mx::bfloat16);
        ZImageWeightsMapping::applyVAE(weights, *vae, manifest, logger_);
        ZImageWeightsMapping::verifyVAE(weights, *vae);
    }

    // The local tokenizer and VAE are empty when the cached ones were reused; the tests keep those
    // empty values from overwriting the members.
    if (tokenizer) tokenizer_ = std::move(tokenizer);
    textEncoder_ = std::move(textEncoder);
    transformer_ = std::move(transformer);
    forgetLoRA();  // an adapter belonged to the transformer just replaced
    if (vae) vae_ = std::move(vae);
    modelConfigs_ = std::move(configs);
    quantManifest_ = std::move(manifest);
    modelSnapshot_ = snapshot;
    // Set after the parts are stored, together with the id that later requests are compared with.
    isModelLoaded_ = true;
    loadedModelId_ = id;
    logger_.info("Model loaded successfully and cached in memory");
}

// Needs a loaded transformer, because the deltas are attached to it. One adapter is held at a
// time, so a different one replaces the last instead of adding to it.
void ZImagePipeline::loadLoRA(const LoRAConfiguration& configuration, const ProgressHandler& progressHandler) {
    if (!transformer_) throw PipelineError::transformerNotLoaded();
    // Same source, same scale; a local file replaced at its path is read again.
    const auto stamp = LoRAWeightLoader::fileStamp(configuration.source);
    // An empty stored configuration compares unequal, so the first adapter after a model load is
    // not skipped.
    if (currentLoRAConfig_ == configuration && currentLoRAStamp_ == stamp) {
        logger_.info("LoRA already loaded with same configuration, skipping");
        return;
    }
    if (currentLoRA_) {
        logger_.info("Unloading previous LoRA...");
        // The old adapter is removed before the new one is read. If reading fails, the pipeline
        // has no adapter and an empty record, and a later request cannot mistake the old one for
        // the new.
        unloadLoRA();
    }

    report(progressHandler, Stage::loadingLoRA, 0, 1);
    logger_.info("Loading LoRA from " + configuration.source.displayName() + "...");
    // The lambda is called on the spot so that weights can be initialised directly while a
    // LoRAError is turned into a PipelineError. Exceptions of other types pass through unchanged.
    auto weights = [&] {
        try {
            return LoRAWeightLoader::load(LoRAWeightLoader::resolveSource(configuration.source));
        } catch (const LoRAError& e) {
            throw PipelineError::loraError(e);
        }
    }();
    logger_.info(fmt::format("Loaded LoRA: rank={}, alpha={}, layers={}", weights.rank,
                             kit::formatShortest(weights.alpha), weights.layerCount()));

    useDynamicLoRA_ = true;
    try {
        LoRAApplicator::applyDynamically(*transformer_, weights, configuration.scale, &logger_);
    } catch (const LoRAError& e) {
        throw PipelineError::loraError(e);
    }
    // Recorded only after the adapter was applied: if that throws, the configuration stays empty
    // and the next request tries again.
    currentLoRA_ = std::move(weights);
    currentLoRAConfig_ = configuration;
    // This stamp was taken before the file was read. A local file replaced during the load
    // therefore no longer matches it and is read again at the next request.
    currentLoRAStamp_ = stamp;
    logger_.info("LoRA applied successfully with scale=" + kit::formatShortest(configuration.scale));
}

// MARK: generation

mx::array ZImagePipeline::generateCore(const ZImageGenerationRequest& request, const ProgressHandler& progressHandler,
                                       const std::stop_token& stopToken) {
    // Runs before the model is prepared, so a request with a bad size or step count fails without
    // loading anything.
    validateRequest(request);
    prepareModel(request, progressHandler);
    report(progressHandler, Stage::encodingText, 0, request.steps);
    auto embeddings = encodePrompts(request);
    auto latents = denoise(request, embeddings, progressHandler, stopToken);

    logger_.info("Denoising complete, decoding with VAE...");
    // The index already equals the total here, so the reported fraction is 1.0 while decoding and
    // saving are still to come.
    report(progressHandler, Stage::decoding, request.steps, request.steps);
    const kit::CurrentStopTokenScope scope(stopToken);  // the decoder checks it between its blocks
    auto image = PipelineUtilities::decodeLatents(latents, *vae_, int(request.height), int(request.width));
    // MLX computes lazily; this makes the remaining decoder work run now, while the stop token is
    // in scope and before the cache is cleared, instead of later when the image is written.
    mx::eval(image);
    mx::clear_cache();
    kit::nn::releaseScratch();
    return image;
}

// Translates the utility's error into the pipeline's own type. A width of 1024 passes, while 1000
// does not, being 62.5 times 16. Too few steps are reported with the same error kind as a bad
// size.
void ZImagePipeline::validateRequest(const ZImageGenerationRequest& request) {
    try {
        PipelineUtilities::validateDimensions(request.width, request.height, sizeMultiple);
    } catch (const PipelineUtilities::DimensionError& e) {
        throw PipelineError::invalidDimensions(e.description());
    }
    if (request.steps < 1)
        throw PipelineError::invalidDimensions("Steps must be at least 1 (got " + std::to_string(request.steps) + ").");
}

void ZImagePipeline::prepareModel(const ZImageGenerationRequest& request, const ProgressHandler& progressHandler) {
    const std::string wanted = request.model.value_or(defaultModelId);
    // The wanted id uses the same default as loadModel, so a request without a model matches an
    // already loaded default one.
    if (!(isModelLoaded_ && loadedModelId_ == wanted && hasAllParts())) loadModel(request.model, progressHandler);
    // The later stages dereference the parts without testing them and rely on this check.
    if (!hasAllParts()) throw PipelineError::modelNotLoaded();

    // Style adapter: removed when the request has none, (re)loaded when its source, its scale or
    // its local file differs.
    if (!request.lora) {
        // An adapter left from an earlier request would otherwise go on affecting this one.
        if (currentLoRA_) unloadLoRA();
    } else if (currentLoRAConfig_ != request.lora ||
               currentLoRAStamp_ != LoRAWeightLoader::fileStamp(request.lora->source)) {
        loadLoRA(*request.lora, progressHandler);
    }
}

// Returns the positive embeddings and, with guidance, negative ones of the same length. Both
// prompts share one token budget, and only the positive prompt can be rewritten.
ZImagePipeline::PromptEmbeddings ZImagePipeline::encodePrompts(const ZImageGenerationRequest& request) {
    std::string prompt = request.prompt;
    // If the rewrite yields nothing, the prompt is used as the request gave it.
    if (request.enhancePrompt)
        if (auto enhanced =
                PipelineUtilities::enhancePrompt(prompt, *textEncoder_, *tokenizer_, request.enhanceMaxTokens, logger_))
            prompt = *enhanced;

    logger_.info("Encoding prompts...");
    const int tokenBudget = PipelineUtilities::promptTokenBudget(request.maxSequenceLength, modelConfigs_->transformer);
    auto positive = encodeOrFail(prompt, *tokenizer_, *textEncoder_, tokenBudget);
    std::optional<mx::array> negative;
    // At exactly 1.0 the negative prompt is not encoded, and the missing value later makes denoise
    // run a single row per step.
    if (request.guidanceScale > 1.0f) {
        auto encoded =
            encodeOrFail(request.negativePrompt.value_or(""), *tokenizer_, *textEncoder_, tokenBudget);
        // Both prompts are later joined into one batch, which needs equal lengths: with a positive
        // [1, 40, D], a negative [1, 6, D] is brought to [1, 40, D].
        negative = PipelineUtilities::alignEmbeddings(encoded, positive.shape(1));
        // Evaluating here keeps the text encoder's work inside this stage; left lazy, it would run
        // within the first denoising step.
        mx::eval(positive, *negative);
    } else {
        mx::eval(positive);
    }
    logger_.info("Text encoding complete");
    return {positive, negative};
}

// Starts from random noise and lets the scheduler move the latents once per step by the
// transformer's prediction. It needs a prepared model and at least one step, and returns latents
// that are already evaluated.
mx::array ZImagePipeline::denoise(const ZImageGenerationRequest& request, const PromptEmbeddings& embeddings,
                                  const ProgressHandler& progressHandler, const std::stop_token& stopToken) {
    // Starting noise [1, C, h, w] and the schedule.
    const auto& configs = *modelConfigs_;
    const int latentChannels = int(configs.transformer.inChannels);
    const int64_t divisor = configs.vae.latentDivisor();
    // The latent size is the pixel size divided by the VAE's divisor, and at least 1. With a
    // divisor of 8, a height of 1024 would give 128.
    const int h = int(std::max<int64_t>(1, request.height / divisor));
    const int w = int(std::max<int64_t>(1, request.width / divisor));
    // A seed gives its own random key, so the same seed and size start from the same noise
    // whatever was drawn before. Without one, the result depends on earlier draws from the global
    // state.
    auto latents = request.seed
                       ? mx::random::normal({1, latentChannels, h, w}, mx::float32, mx::random::key(*request.seed))
                       : mx::random::normal({1, latentChannels, h, w}, mx::float32);
    const int64_t steps = request.steps;
    // The shift depends on the number of latent positions, so the schedule changes with the image
    // size. The product is widened to 64 bits before multiplying to avoid an int overflow.
    FlowMatchEulerScheduler scheduler(steps, configs.scheduler,
                                      PipelineUtilities::shiftFor(configs.scheduler, int64_t(h) * w));

    logger_.info(fmt::format("Running {} denoising steps...", steps));
    std::optional<mx::array> promptBatch;  // [2, L, D]: E+ then E−
    // Joined once before the loop because the prompts stay the same in every step; only the
    // latents are doubled anew.
    if (embeddings.negative) promptBatch = mx::concatenate({embeddings.positive, *embeddings.negative}, 0);
    // Every step makes the same activations: from the second step on (the first
    // reads in the weights of a newly loaded network) their memory stays with the
    // process from step to step, and goes back before decoding.
    std::optional<kit::nn::HeldBuffers> heldBuffers;
    // A stop ends a step between two of its blocks, not after the whole step.
    const ZImageTransformerStem::AfterEachBlockScope stopBetweenBlocks(*transformer_,
                                                                       [&] { kit::checkCancellation(stopToken); });
    for (int64_t i = 0; i < steps; ++i) {
        // Checked before the report, so a stopped run does not announce another step.
        kit::checkCancellation(stopToken);
        report(progressHandler, Stage::denoising, i, steps);
        auto timestep = PipelineUtilities::timestepInput(scheduler.timestepValues()[size_t(i)]);
        // With guidance, one pass on a batch of two: conditional row 0, unconditional row 1.
        auto prediction =
            promptBatch ? PipelineUtilities::combineGuidance(
                              transformer_->forward(mx::concatenate({latents, latents}, 0), timestep, *promptBatch),
                              request.guidanceScale)
                        : transformer_->forward(latents, timestep, embeddings.positive);
        // The scheduler takes the prediction with its sign reversed; without the negation the step
        // would move the latents the opposite way.
        latents = scheduler.step(mx::negative(prediction), i, latents);
        // Forces the step's computation now. Left lazy, the graph would grow over all steps, and
        // the stop checks would pass long before the real work began.
        mx::eval(latents);
        // Created once, after the first step's evaluation, and kept until this function returns or
        // throws.
        if (!heldBuffers) heldBuffers.emplace();
    }
    kit::nn::releaseScratch();  // the steps' scratch is not the decoder's
    return latents;
}

// Returns the request's path unchanged once the image has been written. An exception from
// generateCore leaves before anything is saved.
std::filesystem::path ZImagePipeline::generate(const ZImageGenerationRequest& request,
                                               const ProgressHandler& progressHandler, std::stop_token stopToken) {
    logger_.info("Requested Z-Image generation");
    auto image = generateCore(request, progressHandler, stopToken);
    report(progressHandler, Stage::saving, request.steps, request.steps);
    QwenImageIO::saveImage(image, request.outputPath);
    logger_.info("Wrote image to " + request.outputPath.string());
    return request.outputPath;
}

// Takes the same route as generate but encodes the image into bytes. The saving stage is reported
// here too, although no file is written, so handlers see the same stages from both methods.
std::vector<uint8_t> ZImagePipeline::generateToMemory(const ZImageGenerationRequest& request,
                                                      const ProgressHandler& progressHandler,
                                                      std::stop_token stopToken) {
    logger_.info("Requested Z-Image generation (to memory)");
    auto image = generateCore(request, progressHandler, stopToken);
    report(progressHandler, Stage::saving, request.steps, request.steps);
    auto data = QwenImageIO::imageData(image);
    logger_.info(fmt::format("Generated image data ({} bytes)", data.size()));
    return data;
}

}  // namespace zimage
