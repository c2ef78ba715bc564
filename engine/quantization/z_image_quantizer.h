#pragma once
// The quantization operations of the model package: finding and reading the
// manifests beside quantized weights (here), quantizing snapshots offline and
// quantizing layers at load time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/quantization/z_image_quantization_spec.h"
#include "kit/nn/module.h"

namespace zimage {
class ZImageControlTransformer2DModel;
}

namespace zimage::ZImageQuantizer {

/// What the offline quantizer accepts; load-time quantization does not check them.
inline const std::set<int64_t> supportedGroupSizes = {32, 64, 128};
inline const std::set<int64_t> supportedBits = {4, 8};

inline const std::string manifestFile = "quantization.json";
inline const std::string controlnetManifestFile = "controlnet_quantization.json";

/// Whether "quantization.json" exists in `folder`; never fails.
bool hasQuantization(const std::filesystem::path& folder);
/// Whether "controlnet_quantization.json" exists in `folder`; never fails.
bool hasControlnetQuantization(const std::filesystem::path& folder);
/// The manifest in "controlnet_quantization.json" of `folder`, or nothing when
/// that file does not exist; FileReadError or JSONDecodingError pass through.
std::optional<ZImageQuantizationManifest> loadControlnetManifest(const std::filesystem::path& folder);

// Load-time quantization: before a quantized checkpoint is applied, the layers
// it holds quantized (those whose ".scales" tensor it has) are swapped for
// quantized layers with the manifest's settings. The walks never fail and log
// nothing.

/// Module path → checkpoint name.
using TensorNameTransform = std::function<std::string(const std::string&)>;

/// The diffusion transformer and the control transformer (exact classes): only
/// the layers inside the "layers", "noise_refiner" and "context_refiner" blocks.
/// Any other module (the text encoder): every linear layer and embedding.
/// `availableKeys` are the checkpoint names as the component's map holds them.
void applyQuantization(kit::nn::Module& module, const ZImageQuantizationManifest& manifest,
                       const std::set<std::string>& availableKeys, const TensorNameTransform& tensorNameTransform);
/// The control transformer's "control_noise_refiner" and "control_layers" blocks,
/// named through controlnetTensorName.
void applyControlnetQuantization(ZImageControlTransformer2DModel& model, const ZImageQuantizationManifest& manifest,
                                 const std::set<std::string>& availableKeys);
/// A control transformer module path as the control-network checkpoint names it
/// ("controlLayers" → "control_layers", "toQ" → "to_q", …).
std::string controlnetTensorName(const std::string& path);
/// A text-encoder module path as its checkpoint names it: "encoder.x" → "model.x".
std::string textEncoderTensorName(const std::string& path);

// The offline quantizer: writes quantized copies of full-precision weights with
// their manifest. Nothing on the generation path calls it.

/// Whether the offline quantizer quantizes this tensor of the transformer or text
/// encoder checkpoint: a 2-D ".weight" of neither an embedding, a norm nor the
/// final layer, whose columns split into whole groups.
bool quantizesTensor(const std::string& name, const mlx::core::Shape& shape, const ZImageQuantizationSpec& spec);

/// Group size and bits must be among the supported ones (ZImageQuantizationError
/// otherwise, before anything is written). The transformer and text encoder are
/// quantized and sharded, the VAE and the small configuration and tokenizer files
/// copied, and "quantization.json" written. The shards are written into a
/// temporary folder inside `output` and moved into place with the manifest only
/// when everything succeeded; files already in `output` are never deleted.
void quantizeAndSave(const std::filesystem::path& source, const std::filesystem::path& output,
                     const ZImageQuantizationSpec& spec, const std::optional<std::string>& modelId = std::nullopt,
                     const std::optional<std::string>& revision = std::nullopt, bool verbose = false);
/// One control-network weights file (or the ".safetensors" files of a folder, or
/// `specificFile` in it) → "model.safetensors" and "controlnet_quantization.json"
/// in `output`; progress lines on standard output when `verbose`.
void quantizeControlnet(const std::filesystem::path& source, const std::filesystem::path& output,
                        const ZImageQuantizationSpec& spec, const std::optional<std::string>& specificFile = std::nullopt,
                        bool verbose = false);

/// Largest shard the offline quantizer writes, in bytes of tensor data.
inline constexpr int64_t maxShardBytes = 4'500'000'000;
/// Splits tensors, visited in the given order with their byte sizes, into
/// shards of at most maxShardBytes; a larger tensor gets a shard of its own.
/// Returns the indices of the tensors of each shard.
std::vector<std::vector<size_t>> planShards(const std::vector<int64_t>& byteSizes);
/// "model.safetensors" for a single shard, else "model-%05d-of-%05d.safetensors".
std::string shardFileName(size_t index, size_t count);

}  // namespace zimage::ZImageQuantizer
