#pragma once
// A guide image that steers the composition through the control network.

#include <optional>
#include <string>
#include <utility>

#include <QImage>
#include <QSizeF>

#include "core/models/guide_image_mode.h"
#include "core/models/model_variant.h"
#include "core/models/sendable_image.h"

namespace quorvane {

struct ControlImageConfig {
    /// The guide image as preprocessed for `mode`.
    SendableCGImage image;
    /// The control context scale handed to the pipeline.
    float strength;
    /// The control-network weights: a model-hub repository id or a local path.
    std::string controlnetWeights;
    /// The weight file inside that repository.
    std::optional<std::string> controlnetWeightsFile;
    GuideImageMode mode;
    /// Size of the guide image before preprocessing.
    std::optional<QSizeF> originalSize;
    /// Size after preprocessing.
    std::optional<QSizeF> processedSize;

    ControlImageConfig(QImage image, float strength, std::string controlnetWeights,
                       std::optional<std::string> controlnetWeightsFile, GuideImageMode mode,
                       std::optional<QSizeF> originalSize = std::nullopt,
                       std::optional<QSizeF> processedSize = std::nullopt);

    // The built-in control networks.
    /// For the full-precision models.
    static constexpr const char* defaultControlnetWeights = "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.1";
    static constexpr const char* defaultControlnetWeightsFile =
        "Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps.safetensors";
    /// For the 8-bit models.
    static constexpr const char* quantized8bitControlnetWeights =
        "velko/Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps-8bit";
    static constexpr const char* quantized8bitControlnetWeightsFile = "model.safetensors";
    /// Older releases and file names.
    static constexpr const char* legacyControlnetWeights = "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.0";
    static constexpr const char* legacyV21WeightsFile = "Z-Image-Turbo-Fun-Controlnet-Union-2.1.safetensors";
    static constexpr const char* legacyQuantized8bitControlnetWeights =
        "velko/Z-Image-Turbo-Fun-Controlnet-Union-2.1-8bit";

    /// The built-in control network (weights, weight file) that fits `variant`:
    /// full precision for `full` and `baseFull`, 8-bit for the 8-bit models.
    static std::pair<std::string, std::optional<std::string>> controlnetConfig(ModelVariant variant);

    bool operator==(const ControlImageConfig&) const = default;
};

}  // namespace quorvane
