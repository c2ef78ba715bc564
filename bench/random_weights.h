#pragma once
// Random weights for the engine's networks in their real configurations.
//
// The layer kit builds every parameter as a lazy random float32 array; these
// helpers give a network the weights it would have after loading, one unit
// (block, layer) at a time so the float32 originals of the whole model never
// exist at once: cast to the stored dtype and, for 8-bit, quantized with the
// layer kit's quantize walk, then evaluated.

#include <optional>

#include <mlx/mlx.h>

#include "kit/nn/module.h"
#include "kit/nn/quantization_spec.h"

namespace bench {

namespace mx = mlx::core;

/// The 8-bit setting of the quantized snapshots: groups of 64, affine.
inline const kit::nn::QuantizationSpec kEightBit{64, 8, "affine"};

/// Casts every floating parameter of `unit` to `dtype`; with `quantization`, then
/// swaps each of its linear layers for a quantized one. Evaluates the result.
void materialise(kit::nn::Module& unit, mx::Dtype dtype,
                 const std::optional<kit::nn::QuantizationSpec>& quantization = std::nullopt);

/// Bytes of every parameter below `module` (packed words, scales and offsets included).
double parameterMiB(const kit::nn::Module& module);

}  // namespace bench
