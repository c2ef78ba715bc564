#pragma once
// One complete request to the control pipeline. Each of the three images comes
// as a file or as a bitmap; the bitmap wins when both are set. The record
// validates nothing: the generation service and the flow do.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/lora/lora_configuration.h"
#include "engine/pipeline/control_progress.h"
#include "engine/util/bitmap.h"

namespace zimage {

struct ZImageControlGenerationRequest {
    /// Receives progress reports; called on the task that runs the generation.
    using ProgressCallback = std::function<void(const ControlProgress&)>;
    /// A shared, immutable image; the request only keeps a reference to it.
    using SharedBitmap = std::shared_ptr<const Bitmap>;

    std::string prompt;
    /// Used only when guidance is above 1; absent counts as the empty text.
    std::optional<std::string> negativePrompt;
    std::optional<std::filesystem::path> controlImage;
    /// The guide image, already preprocessed into its guide mode.
    SharedBitmap controlImageCG;
    std::optional<std::filesystem::path> inpaintImage;
    SharedBitmap inpaintImageCG;
    std::optional<std::filesystem::path> maskImage;
    /// Light areas (mean of red, green, blue ≥ one half) mark the region to regenerate.
    SharedBitmap maskImageCG;
    float controlContextScale = 0.75f;
    int64_t width = 0;
    int64_t height = 0;
    int64_t steps = 0;
    /// Guidance and the negative prompt are used only above 1.
    float guidanceScale = 0;
    /// Absent means a random start.
    std::optional<uint64_t> seed;
    /// Where the write-to-file entry point stores the PNG; ignored in memory.
    std::optional<std::filesystem::path> outputPath;
    /// A hub id (optionally ":revision") or a local folder; absent means "Tongyi-MAI/Z-Image-Turbo".
    std::optional<std::string> model;
    /// A ".safetensors" file, a folder or a hub id; absent clears weights loaded earlier.
    std::optional<std::string> controlnetWeights;
    std::optional<std::string> controlnetWeightsFile;
    int64_t maxSequenceLength = 0;
    std::optional<LoRAConfiguration> lora;
    ProgressCallback progressCallback;
    bool enhancePrompt = false;
    int64_t enhanceMaxTokens = 0;
    /// Checked at the start of each denoising step; a requested stop ends the
    /// request there with kit::CancellationError.
    std::stop_token cancellation;
};

}  // namespace zimage
