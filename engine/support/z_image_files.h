#pragma once
// The layout of a model snapshot, the default model's repository, and fixed
// facts about the default model.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zimage {

/// Relative file names inside a snapshot folder ("/" separates folder and file).
namespace ZImageFiles {
inline const std::string modelIndex = "model_index.json";
inline const std::string transformerConfig = "transformer/config.json";
inline const std::string transformerIndex = "transformer/diffusion_pytorch_model.safetensors.index.json";
inline const std::string textEncoderConfig = "text_encoder/config.json";
inline const std::string textEncoderIndex = "text_encoder/model.safetensors.index.json";
inline const std::string vaeConfig = "vae/config.json";
inline const std::string schedulerConfig = "scheduler/scheduler_config.json";
inline const std::vector<std::string> transformerWeights = {
    "transformer/diffusion_pytorch_model-00001-of-00003.safetensors",
    "transformer/diffusion_pytorch_model-00002-of-00003.safetensors",
    "transformer/diffusion_pytorch_model-00003-of-00003.safetensors",
};
inline const std::vector<std::string> textEncoderWeights = {
    "text_encoder/model-00001-of-00003.safetensors",
    "text_encoder/model-00002-of-00003.safetensors",
    "text_encoder/model-00003-of-00003.safetensors",
};
inline const std::vector<std::string> vaeWeights = {"vae/diffusion_pytorch_model.safetensors"};
inline const std::vector<std::string> tokenizerFiles = {
    "tokenizer/merges.txt",
    "tokenizer/tokenizer.json",
    "tokenizer/tokenizer_config.json",
    "tokenizer/vocab.json",
};
}  // namespace ZImageFiles

/// The default model on the model hub.
namespace ZImageRepository {
inline const std::string id = "Tongyi-MAI/Z-Image-Turbo";
inline const std::string revision = "main";
/// `base` with the path component "z-image-turbo" appended; touches no file.
inline std::filesystem::path defaultCacheDirectory(const std::filesystem::path& base) { return base / "z-image-turbo"; }
}  // namespace ZImageRepository

/// Fixed facts about the default model. Nothing reads them to configure a
/// network: configuration always comes from the snapshot's files.
namespace ZImageModelMetadata {
inline const std::string repository = ZImageRepository::id;
inline const std::string license = "apache-2.0";
inline const std::string parameters = "6B";
inline const std::string scheduler = "FlowMatchEulerDiscreteScheduler";
inline const std::string transformer = "ZImageTransformer2DModel";
inline const std::string textEncoder = "Qwen3";
inline const std::string tokenizer = "Qwen2Tokenizer";
inline const std::string vae = "AutoencoderKL";
inline constexpr int64_t recommendedWidth = 1024;
inline constexpr int64_t recommendedHeight = 1024;
inline constexpr int64_t recommendedInferenceSteps = 9;
inline constexpr float recommendedGuidanceScale = 0.0f;

namespace VAE {
inline constexpr int64_t latentChannels = 16;
inline constexpr float scalingFactor = 0.3611f;
inline constexpr float shiftFactor = 0.1159f;
inline constexpr int64_t sampleSize = 1024;
inline const std::vector<int64_t> blockOutChannels = {128, 256, 512, 512};
}  // namespace VAE

namespace Transformer {
inline constexpr int64_t inChannels = 16;
inline constexpr int64_t hiddenSize = 3840;
inline constexpr int64_t layers = 30;
inline constexpr int64_t refinerLayers = 2;
inline constexpr int64_t heads = 30;
inline constexpr int64_t kvHeads = 30;
inline constexpr float timestepScale = 1000.0f;
inline constexpr float ropeTheta = 256.0f;
inline const std::vector<int64_t> axesDims = {32, 48, 48};
inline const std::vector<int64_t> axesLens = {1536, 512, 512};
}  // namespace Transformer

namespace TextEncoder {
inline constexpr int64_t hiddenSize = 2560;
inline constexpr int64_t layers = 36;
inline constexpr int64_t heads = 32;
inline constexpr int64_t kvHeads = 8;
inline constexpr int64_t vocabSize = 151936;
inline constexpr int64_t maxPositionEmbeddings = 40960;
inline constexpr int64_t intermediateSize = 9728;
inline constexpr float ropeTheta = 1000000.0f;
}  // namespace TextEncoder
}  // namespace ZImageModelMetadata

}  // namespace zimage
