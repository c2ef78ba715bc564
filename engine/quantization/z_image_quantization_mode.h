#pragma once
// How a layer's weights were quantized.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zimage {

/// "affine": per-group scales and offsets; "mxfp4": 4-bit floats with shared
/// exponents, scales only.
enum class ZImageQuantizationMode { affine, mxfp4 };

/// The mode's raw text, "affine" or "mxfp4".
std::string rawValue(ZImageQuantizationMode mode);
/// The tensor library's name of the same mode (what mx::quantize takes).
std::string mlxMode(ZImageQuantizationMode mode);
/// Strict decoding: the JSON text "affine" or "mxfp4", else JSONDecodingError.
ZImageQuantizationMode decodeQuantizationMode(const nlohmann::json& value);
/// The lenient reading of manifests and quantization requests: `mxfp4` for the
/// exact text "mxfp4", `affine` for anything else ("MXFP4" included).
ZImageQuantizationMode quantizationMode(const std::string& text);

}  // namespace zimage
