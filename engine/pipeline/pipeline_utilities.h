#pragma once
// Stateless helpers shared by the two pipelines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <mlx/mlx.h>

#include "engine/support/error.h"
#include "engine/support/z_image_model_configs.h"
#include "engine/weights/model_resolution.h"
#include "kit/log/logger.h"

namespace zimage {

class AutoencoderKL;
class QwenTextEncoder;
class QwenTokenizer;

namespace PipelineUtilities {

/// An image size that is not a multiple of the VAE's scale.
class DimensionError : public Error {
public:
    enum class Kind { widthNotDivisible, heightNotDivisible };
    static DimensionError widthNotDivisible(int64_t width, int64_t scale);
    static DimensionError heightNotDivisible(int64_t height, int64_t scale);
    Kind kind() const { return kind_; }

private:
    DimensionError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind_;
};

/// Failures of the prompt helpers; no description of their own.
class UtilityError : public Error {
public:
    enum class Kind { textEncoderFailed, emptyEmbeddings, nonFiniteImage };
    explicit UtilityError(Kind kind) : Error(descriptionOf(kind), detailOf(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static std::string descriptionOf(Kind kind) {
        return kind == Kind::nonFiniteImage ? "The model produced no valid image: its output holds values that are not "
                                              "numbers. Its files may be damaged."
                                            : std::string();
    }
    static std::string detailOf(Kind kind) {
        switch (kind) {
            case Kind::textEncoderFailed: return "text encoder failed";
            case Kind::emptyEmbeddings: return "empty embeddings";
            case Kind::nonFiniteImage: return "decoded image holds NaN or infinity";
        }
        return {};
    }
    Kind kind_;
};

/// Snapshot patterns of `prepareSnapshot`: "*.safetensors", "*.json", "tokenizer/*".
extern const std::vector<std::string> snapshotFilePatterns;

/// [B, L, D] cut or zero-padded along axis 1 to `targetLength` (the same tensor when equal).
mlx::core::array alignEmbeddings(const mlx::core::array& embeddings, int targetLength);

/// Latents [B, 16, h, w] through the VAE's decoder, resampled (nearest
/// neighbour) straight to exactly height × width when the decoded size differs,
/// then mapped from −1…1 to 0…1 and clipped: [B, C, height, width]. The decoded
/// image is computed here; a NaN or infinity in it throws UtilityError::nonFiniteImage.
mlx::core::array decodeLatents(const mlx::core::array& latents, const AutoencoderKL& vae, int height, int width);

/// A prompt's embeddings [1, L, D] (cut to its real length) and an int32 mask of ones [1, L].
struct PromptEncoding {
    mlx::core::array embeddings;
    mlx::core::array mask;
};

/// The token budget of a prompt's encoding: the request's, lowered to what the
/// transformer's rotary tables can place (a longer caption could not be laid out,
/// and is cut like any prompt past its budget).
int promptTokenBudget(int64_t requested, const ZImageTransformerConfig& transformer);

/// Encodes one prompt with the chat template and the text encoder. Tokenizer
/// errors pass through; no embeddings at all is UtilityError::emptyEmbeddings.
PromptEncoding encodePrompt(const std::string& prompt, const QwenTokenizer& tokenizer,
                            const QwenTextEncoder& textEncoder, int maxLength);

/// mu by the linear rule through (baseSeqLen, baseShift) and (maxSeqLen, maxShift), in float32.
float calculateShift(int64_t imageSeqLen, int64_t baseSeqLen, int64_t maxSeqLen, float baseShift, float maxShift);

/// mu for a latent grid of imageSeqLen positions under the scheduler's configuration
/// (absent fields: 256, 4096, 0.5, 1.15), or nothing when it does not shift dynamically.
std::optional<float> shiftFor(const ZImageSchedulerConfig& scheduler, int64_t imageSeqLen);

/// The transformer's timestep input for a scheduler timestep t (1000 … 0): float32 [1]
/// holding (1000 − t) / 1000.
mlx::core::array timestepInput(float schedulerTimestep);

/// Classifier-free guidance over the prediction of a doubled batch [2n, C, H, W]
/// (rows 0 … n − 1 conditional c, the rest unconditional u): c + scale · (c − u), [n, C, H, W].
mlx::core::array combineGuidance(const mlx::core::array& prediction, float scale);

/// The prompt rewritten by the text encoder within maxTokens new tokens, or nothing
/// when it did not finish (the original prompt stays). Logs both outcomes and
/// clears the buffer cache afterwards.
std::optional<std::string> enhancePrompt(const std::string& prompt, const QwenTextEncoder& textEncoder,
                                         const QwenTokenizer& tokenizer, int64_t maxTokens,
                                         const kit::log::Logger& logger);

/// Throws DimensionError when width, then height, is not a multiple of vaeScale (≠ 0).
void validateDimensions(int64_t width, int64_t height, int64_t vaeScale);

/// Resolves a model folder as the model resolution does, downloading with
/// `snapshotFilePatterns`. Throws ModelResolutionError.
std::filesystem::path prepareSnapshot(const std::optional<std::string>& model, const std::string& defaultModelId,
                                      const std::string& defaultRevision,
                                      const ModelResolution::ProgressHandler& progressHandler = {});

/// "Downloading: <completed>/<total> files (<percent>%)", the percentage truncated.
std::string downloadProgressMessage(const kit::hub::Progress& progress);

}  // namespace PipelineUtilities

}  // namespace zimage
