#include "engine/pipeline/pipeline_utilities.h"

namespace zimage::PipelineUtilities {

namespace mx = mlx::core;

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

mx::array alignEmbeddings(const mx::array& embeddings, int target) {
    int length = embeddings.shape(1);
    if (target == length) return embeddings;
    if (target < length) return mx::slice(embeddings, {0, 0, 0}, {embeddings.shape(0), target, embeddings.shape(2)});
    auto padding = mx::zeros({embeddings.shape(0), target - length, embeddings.shape(2)}, embeddings.dtype());
    return mx::concatenate({embeddings, padding}, 1);
}

float calculateShift(int64_t imageSeqLen, int64_t baseSeqLen, int64_t maxSeqLen, float baseShift, float maxShift) {
    float m = (maxShift - baseShift) / float(maxSeqLen - baseSeqLen);
    float b = baseShift - m * float(baseSeqLen);
    return m * float(imageSeqLen) + b;
}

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
    auto percent = int64_t(progress.fractionCompleted * 100.0);
    return "Downloading: " + std::to_string(progress.completedUnitCount) + "/" +
           std::to_string(progress.totalUnitCount) + " files (" + std::to_string(percent) + "%)";
}

}  // namespace zimage::PipelineUtilities
