/*
 * Rejects a group size below one, then lets MLX split the weight into packed words, scales and, in
 * affine mode, biases.
 */
#include "kit/nn/quantization_spec.h"

#include <stdexcept>

namespace kit::nn {

std::vector<mlx::core::array> quantizeWeight(const mlx::core::array& w, const QuantizationSpec& spec) {
    if (spec.groupSize < 1)
        throw std::invalid_argument("[quantize] The requested group size " + std::to_string(spec.groupSize) +
                                    " is not supported.");
    return mlx::core::quantize(w, spec.groupSize, spec.bits, spec.mode);
}

}  // namespace kit::nn
