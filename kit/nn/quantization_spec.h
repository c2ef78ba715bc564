#pragma once

#include <string>

namespace kit::nn {

/// How a layer is quantized: MLX's quantize format with a group size, a bit
/// width and a mode ("affine": scales and biases; "mxfp4": 4-bit floats with
/// shared 8-bit exponents, scales only, group size 32).
struct QuantizationSpec {
    int groupSize = 64;
    int bits = 8;
    std::string mode = "affine";

    bool operator==(const QuantizationSpec&) const = default;
};

}  // namespace kit::nn
