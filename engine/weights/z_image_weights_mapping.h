#pragma once
// Places a loaded checkpoint's tensors into the networks. Each apply renames
// the checkpoint names into parameter paths (the component prefix in front; the
// text encoder's "model." becomes "encoder."; the VAE's 4-D convolution kernels
// are made channels-last), first swaps the layers the checkpoint holds
// quantized when a manifest is given, then updates the network in one
// shape-checked call. Applying never fails towards the caller: problems are
// logged. The verify functions, run once a component is completely loaded, are
// what turns a partial or mismatched checkpoint into an error.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/support/error.h"
#include "kit/log/logger.h"
#include "kit/nn/module.h"

namespace zimage {
class AutoencoderKL;
class QwenTextEncoder;
class ZImageTransformer2DModel;
class ZImageControlTransformer2DModel;
}  // namespace zimage

namespace zimage::ZImageWeightsMapping {

namespace mx = mlx::core;

using Weights = std::map<std::string, mx::array>;
using Manifest = std::optional<ZImageQuantizationManifest>;

/// One map whose names carry component prefixes, split by component (prefix removed).
struct Partition {
    Weights transformer;
    Weights textEncoder;
    Weights vae;
    Weights unassigned;
};
Partition partition(const Weights& weights, const kit::log::Logger* logger = nullptr);

/// The VAE's tensors under the prefix "vae"; the manifest is not used.
void applyVAE(const Weights& weights, AutoencoderKL& vae, const Manifest& manifest, const kit::log::Logger& logger);
/// The text encoder's tensors under the prefix "text_encoder", after the
/// quantization swap of every layer whose ".scales" the map holds (with a manifest).
void applyTextEncoder(const Weights& weights, QwenTextEncoder& textEncoder, const Manifest& manifest,
                      const kit::log::Logger& logger);
/// The transformer's tensors: quantization swap (with a manifest), the update
/// under the prefix "transformer", the network's own embedder and final-layer
/// loaders and the pad tokens.
void applyTransformer(const Weights& weights, ZImageTransformer2DModel& transformer, const Manifest& manifest,
                      const kit::log::Logger& logger);

/// Updates `module` with the tensors found under each parameter path, bare or
/// behind prefix + "." (the bare one wins), plus every ".scales"/".biases"
/// tensor; shape check only. Logs "<prefix> received no matching weights;
/// skipping apply." when nothing matches and "Failed to apply weights to
/// <prefix>: <reason>" when the update fails.
/// With `tensorNameTransform`, the prefixed name goes through it before the
/// look-up, and only the module's own parameters are looked up.
void applyToModule(kit::nn::Module& module, const Weights& weights, const std::string& prefix,
                   const kit::log::Logger& logger,
                   const std::function<std::string(const std::string&)>& tensorNameTransform = {});

/// Every name prefixed "transformer.", tensors unchanged.
Weights transformerMapping(const Weights& weights);
/// Every name prefixed "vae."; every 4-D tensor transposed [0, 2, 3, 1].
Weights vaeMapping(const Weights& weights);
/// "model.x" → "text_encoder.encoder.x", any other name → "text_encoder." + name.
Weights textEncoderMapping(const Weights& weights);

/// A transformer parameter path as the checkpoint names it (the caption
/// embedder's two layers are "cap_embedder.0" and "cap_embedder.1").
std::string transformerCheckpointName(const std::string& path);

/// The names of a map, as the quantization walks take them.
std::set<std::string> tensorNames(const Weights& weights);

/// A loaded network that some parameter of its checkpoint did not reach: a
/// tensor missing from the checkpoint, one of another shape, or one that was
/// not applied. `problems` lists them all; the message names the first few.
class IncompleteWeightsError : public Error {
public:
    IncompleteWeightsError(std::string component, std::vector<std::string> problems);
    std::string component;
    std::vector<std::string> problems;
};

/// Each checks the network after its apply (loaders and pad tokens included)
/// against the same map, and throws IncompleteWeightsError unless every
/// parameter holds its checkpoint tensor with the shape the network was built
/// with. The control transformer's control parts are not checked: the
/// control-network weights fill them.
void verifyTransformer(const Weights& weights, const ZImageTransformer2DModel& transformer);
void verifyControlTransformer(const Weights& weights, const ZImageControlTransformer2DModel& transformer);
/// The control network's parts of a control transformer against the control-network weights.
void verifyControlnet(const Weights& weights, const ZImageControlTransformer2DModel& transformer);
void verifyVAE(const Weights& weights, const AutoencoderKL& vae);
void verifyTextEncoder(const Weights& weights, const QwenTextEncoder& textEncoder);

}  // namespace zimage::ZImageWeightsMapping
