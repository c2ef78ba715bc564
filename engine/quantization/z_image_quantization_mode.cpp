/*
 * Maps the two quantization modes to their text and back, with one reader that throws on unknown
 * text and one that falls back to affine.
 */
#include "engine/quantization/z_image_quantization_mode.h"

#include <nlohmann/json.hpp>

#include "engine/support/error.h"

namespace zimage {

std::string rawValue(ZImageQuantizationMode mode) { return mode == ZImageQuantizationMode::mxfp4 ? "mxfp4" : "affine"; }

std::string mlxMode(ZImageQuantizationMode mode) { return rawValue(mode); }

ZImageQuantizationMode decodeQuantizationMode(const nlohmann::json& value) {
    if (value == "affine") return ZImageQuantizationMode::affine;
    if (value == "mxfp4") return ZImageQuantizationMode::mxfp4;
    // A value that is not a string, such as 4, equals neither text and also ends here, shown as
    // its JSON.
    throw JSONDecodingError("unknown quantization mode " + value.dump());
}

ZImageQuantizationMode quantizationMode(const std::string& text) {
    return text == "mxfp4" ? ZImageQuantizationMode::mxfp4 : ZImageQuantizationMode::affine;
}

}  // namespace zimage
