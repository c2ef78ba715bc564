#pragma once
// Table-driven parameter trees from checkpoint maps: each builder knows the
// exact tensors its network takes, renames the few whose parameter path differs
// from the checkpoint name, casts to a requested type (leaving the packed
// tensors of quantized layers alone) and drops everything it does not know.
// The generation path uses ZImageWeightsMapping instead; both put every tensor
// they share at the same path.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "engine/quantization/z_image_quantization_manifest.h"
#include "kit/nn/parameter_tree.h"

namespace zimage::ZImageWeightsParameters {

namespace mx = mlx::core;

using Weights = std::map<std::string, mx::array>;

/// Diffusion transformer: timestep embedder, caption embedder ("cap_embedder.0/1"
/// → "capEmbedNorm"/"capEmbedLinear"), every block of "layers", "noise_refiner" and
/// "context_refiner", patch embedder and final layer; the pad tokens are left out.
/// A layer counts as quantized only with a manifest and its ".scales" present.
kit::nn::ParameterTree transformerParameters(const Weights& weights,
                                             const std::optional<ZImageQuantizationManifest>& manifest,
                                             std::optional<mx::Dtype> dtype);
/// Text encoder: "model.x" → "encoder.x" for the token embedding, the final norm
/// and every layer's norms, projections and query/key norms.
kit::nn::ParameterTree textEncoderParameters(const Weights& weights,
                                             const std::optional<ZImageQuantizationManifest>& manifest,
                                             std::optional<mx::Dtype> dtype);
/// VAE: names unchanged; 4-D ".weight" tensors of names containing ".conv" are
/// transposed [0, 2, 3, 1]; everything cast to `dtype` when given.
kit::nn::ParameterTree vaeParameters(const Weights& weights, std::optional<mx::Dtype> dtype);

/// The block indices after `prefix` ("layers." → 0, 1, …), ascending and distinct;
/// names whose next segment is not followed by a dot or is not a number are skipped.
std::vector<int> collectIndices(const std::vector<std::string>& names, const std::string& prefix);

}  // namespace zimage::ZImageWeightsParameters
