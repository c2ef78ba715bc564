/*
 * Holds the stateless steps around the denoising networks: checking sizes, encoding or rewriting
 * the prompt, preparing the scheduler's shift and the timestep, merging guided predictions and
 * turning latents into an image. Tensor helpers build MLX expressions, which are evaluated lazily;
 * decodeLatents forces evaluation because it has to inspect the pixels. Bad sizes, missing
 * embeddings and non-finite images are reported by throwing, while an unfinished prompt rewrite is
 * reported by an empty optional.
 */
#include "engine/pipeline/pipeline_utilities.h"

#include <algorithm>
#include <limits>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/transformer_cache_builder.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/tokenizer/qwen_tokenizer.h"

namespace zimage::PipelineUtilities {

namespace mx = mlx::core;

// The constructor is private, so errors of this type come from these two factories, which keep
// kind and text in step. Width 1000 with scale 16 gives "Width must be divisible by 16 (got 1000).
// Please adjust to a multiple of 16."
DimensionError DimensionError::widthNotDivisible(int64_t width, int64_t scale) {
    auto s = std::to_string(scale);
    return {Kind::widthNotDivisible, "Width must be divisible by " + s + " (got " + std::to_string(width) +
                                         "). Please adjust to a multiple of " + s + "."};
}

DimensionError DimensionError::heightNotDivisible(int64_t height, int64_t scale) {
    auto s = std::to_string(scale);
    return {Kind::heightNotDivisible, "Height must be divisible by " + s + " (got " + std::to_string(height) +
                                          "). Please adjust to a multiple of " + s + "."};
}

const std::vector<std::string> snapshotFilePatterns = {"*.safetensors", "*.json", "tokenizer/*"};

// Expects three axes. With length 5, a target of 3 keeps the first three positions, and a target
// of 8 appends three positions of zeros.
mx::array alignEmbeddings(const mx::array& embeddings, int target) {
    int length = embeddings.shape(1);
    if (target == length) return embeddings;
    if (target < length) return mx::slice(embeddings, {0, 0, 0}, {embeddings.shape(0), target, embeddings.shape(2)});
    // The zeros take the embeddings' dtype; float32 zeros would promote half-precision embeddings
    // to float32 when joined.
    auto padding = mx::zeros({embeddings.shape(0), target - length, embeddings.shape(2)}, embeddings.dtype());
    return mx::concatenate({embeddings, padding}, 1);
}

namespace {

/// Nearest-neighbour indices taking `from` positions to `to`: floor(o · from / to),
/// in exact integer arithmetic, so the result has exactly `to` positions.
mx::array nearestIndices(int from, int to) {
    // Going from 4 to 6 positions gives 0, 0, 1, 2, 2, 3. The largest index stays below `from`, so
    // the take is in bounds. The product is int32, so from · (to − 1) must fit in it.
    return mx::floor_divide(mx::multiply(mx::arange(to, mx::int32), mx::array(from, mx::int32)),
                            mx::array(to, mx::int32));
}

}  // namespace

mx::array decodeLatents(const mx::array& latents, const AutoencoderKL& vae, int height, int width) {
    auto image = vae.decode(latents).first;  // [B, C, H', W']
    // Resampled to the requested size itself rather than by float scale
    // factors, which can land a pixel short.
    if (image.shape(2) != height) image = mx::take(image, nearestIndices(image.shape(2), height), 2);
    // Height and width are handled independently, each only when it differs, so an image already
    // at the requested size is not resampled.
    if (image.shape(3) != width) image = mx::take(image, nearestIndices(image.shape(3), width), 3);
    // A NaN or an infinity comes from a broken model (its weights or settings); the
    // clip and the picture's conversion would turn it into black, shown as a result.
    if (!mx::all(mx::isfinite(image)).item<bool>()) throw UtilityError(UtilityError::Kind::nonFiniteImage);
    // Maps −1 to 0, 0 to 0.5 and 1 to 1; an overshoot such as 1.2 becomes 1.1 and is clipped to 1.
    return mx::clip(mx::divide(mx::add(image, mx::array(1.0f)), mx::array(2.0f)), mx::array(0.0f), mx::array(1.0f));
}

int promptTokenBudget(int64_t requested, const ZImageTransformerConfig& transformer) {
    const int64_t budget = std::min(requested, TransformerCacheBuilder::captionCapacity(transformer.axesLens));
    // Clamping comes before the cast so that the narrowing cannot wrap: a negative request becomes
    // 0, and one beyond the int range becomes the largest int.
    return int(std::clamp<int64_t>(budget, 0, std::numeric_limits<int>::max()));
}

PromptEncoding encodePrompt(const std::string& prompt, const QwenTokenizer& tokenizer,
                            const QwenTextEncoder& textEncoder, int maxLength) {
    auto batch = tokenizer.encodeChat({prompt}, maxLength);
    auto embeddings = textEncoder.encodeForZImage(batch.inputIds, batch.attentionMask);
    // This check must precede front(), which is undefined on an empty vector.
    if (embeddings.empty()) throw UtilityError(UtilityError::Kind::emptyEmbeddings);
    auto first = mx::expand_dims(embeddings.front(), 0);  // [1, L, D]
    // The mask is made from the length of the returned embeddings, not from the tokenizer's mask,
    // so the two agree in length.
    return {first, mx::ones({1, first.shape(1)}, mx::int32)};
}

// With (256, 0.5) and (4096, 1.15), a length of 1024 gives 0.5 + 0.65 · 768 / 3840 = 0.63. Lengths
// outside the two points are extrapolated, not clamped, and the two lengths must differ or the
// slope divides by zero.
float calculateShift(int64_t imageSeqLen, int64_t baseSeqLen, int64_t maxSeqLen, float baseShift, float maxShift) {
    float m = (maxShift - baseShift) / float(maxSeqLen - baseSeqLen);
    float b = baseShift - m * float(baseSeqLen);
    return m * float(imageSeqLen) + b;
}

std::optional<float> shiftFor(const ZImageSchedulerConfig& scheduler, int64_t imageSeqLen) {
    if (!scheduler.useDynamicShifting) return std::nullopt;
    return calculateShift(imageSeqLen, scheduler.baseSequenceLength(), scheduler.maxSequenceLength(),
                          scheduler.baseShift.value_or(0.5f), scheduler.maxShift.value_or(1.15f));
}

// The direction is reversed: 1000 becomes 0, 750 becomes 0.25 and 0 becomes 1.
mx::array timestepInput(float schedulerTimestep) {
    const float t = (1000.0f - schedulerTimestep) / 1000.0f;
    return mx::array(&t, {1}, mx::float32);
}

// The scale counts from the conditional prediction, so 0 returns c unchanged. With c = 2, u = 1
// and scale 3 the result is 2 + 3 · 1 = 5. The batch must be even, with the conditional half
// first.
mx::array combineGuidance(const mx::array& prediction, float scale) {
    const int n = prediction.shape(0) / 2;
    const auto& p = prediction;
    auto conditional = mx::slice(p, {0, 0, 0, 0}, {n, p.shape(1), p.shape(2), p.shape(3)});
    auto unconditional = mx::slice(p, {n, 0, 0, 0}, {2 * n, p.shape(1), p.shape(2), p.shape(3)});
    return mx::add(conditional, mx::multiply(mx::array(scale), mx::subtract(conditional, unconditional)));
}

std::optional<std::string> enhancePrompt(const std::string& prompt, const QwenTextEncoder& textEncoder,
                                         const QwenTokenizer& tokenizer, int64_t maxTokens,
                                         const kit::log::Logger& logger) {
    logger.info("Enhancing prompt using LLM (max tokens: " + std::to_string(maxTokens) + ")...");
    auto enhanced = textEncoder.enhancePrompt(prompt, tokenizer, PipelineConfigurations::promptEnhancement(maxTokens));
    std::optional<std::string> result;
    if (enhanced.empty()) {
        logger.warning("Prompt enhancement incomplete (need more tokens), using original prompt");
    } else {
        logger.info("Enhanced prompt: " + enhanced);
        // Moved only after the text has been logged, since the move leaves `enhanced` unspecified.
        result = std::move(enhanced);
    }
    mx::clear_cache();
    return result;
}

// Width is tested first, so when both sides are wrong only the width is reported. Zero passes, as
// its remainder is 0.
void validateDimensions(int64_t width, int64_t height, int64_t vaeScale) {
    if (width % vaeScale != 0) throw DimensionError::widthNotDivisible(width, vaeScale);
    if (height % vaeScale != 0) throw DimensionError::heightNotDivisible(height, vaeScale);
}

std::filesystem::path prepareSnapshot(const std::optional<std::string>& model, const std::string& defaultModelId,
                                      const std::string& defaultRevision,
                                      const ModelResolution::ProgressHandler& progressHandler) {
    return ModelResolution::resolveOrDefault(model, defaultModelId, defaultRevision, snapshotFilePatterns,
                                             progressHandler);
}

std::string downloadProgressMessage(const kit::hub::Progress& progress) {
    // Truncation keeps 99.9% at 99, so 100% appears only once the fraction reaches 1.
    auto percent = int64_t(progress.fractionCompleted * 100.0);
    return "Downloading: " + std::to_string(progress.completedUnitCount) + "/" +
           std::to_string(progress.totalUnitCount) + " files (" + std::to_string(percent) + "%)";
}

}  // namespace zimage::PipelineUtilities
