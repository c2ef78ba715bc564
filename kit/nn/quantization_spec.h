#pragma once

#include <string>
#include <vector>

#include <mlx/mlx.h>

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

/// MLX's quantize of `w` with `spec`. Settings MLX does not support fail with
/// std::invalid_argument, a group size below one included (MLX would divide by
/// it).
std::vector<mlx::core::array> quantizeWeight(const mlx::core::array& w, const QuantizationSpec& spec);

}  // namespace kit::nn
