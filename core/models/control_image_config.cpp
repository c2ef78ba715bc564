/*
 * Builds the settings of a guide image from their parts, stored without checks, and maps a model
 * variant to the built-in control weights of matching precision.
 */
#include "core/models/control_image_config.h"

namespace quorvane {

ControlImageConfig::ControlImageConfig(QImage image, float strength, std::string controlnetWeights,
                                       std::optional<std::string> controlnetWeightsFile, GuideImageMode mode,
                                       std::optional<QSizeF> originalSize, std::optional<QSizeF> processedSize)
    : image(std::move(image)),
      strength(strength),
      controlnetWeights(std::move(controlnetWeights)),
      controlnetWeightsFile(std::move(controlnetWeightsFile)),
      mode(mode),
      originalSize(originalSize),
      processedSize(processedSize) {}

std::pair<std::string, std::optional<std::string>> ControlImageConfig::controlnetConfig(ModelVariant variant) {
    switch (variant) {
        case ModelVariant::full:
        case ModelVariant::baseFull: return {defaultControlnetWeights, defaultControlnetWeightsFile};
        case ModelVariant::quantized8bit:
        // Leaving the switch instead of returning gives a value outside the enumerators a result
        // too, the 8-bit pair. Without a default label, compilers can warn when a new variant is
        // not handled.
        case ModelVariant::baseQuantized8bit: break;
    }
    return {quantized8bitControlnetWeights, quantized8bitControlnetWeightsFile};
}

}  // namespace quorvane
