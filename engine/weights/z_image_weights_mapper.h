#pragma once
// Loads a snapshot's stored tensors component by component (transformer, text
// encoder, VAE) as maps from checkpoint name to tensor, from the quantized
// component folders when the snapshot holds "quantization.json" and from the
// full-precision shards otherwise; also loads one control-network weights file.
// Renames nothing and quantizes nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "engine/quantization/z_image_quantization_manifest.h"
#include "engine/support/error.h"
#include "kit/log/logger.h"

namespace zimage {

namespace mx = mlx::core;

class ZImageWeightsMapper {
public:
    using Weights = std::map<std::string, mx::array>;

    /// Missing weights files (a control-network file, or every listed file of a
    /// component): domain "ZImageWeightsMapper", code 1.
    class WeightsFileError : public Error {
    public:
        explicit WeightsFileError(const std::string& description) : Error(description, description) {}
        std::string domain = "ZImageWeightsMapper";
        int code = 1;
    };

    ZImageWeightsMapper(std::filesystem::path snapshot, kit::log::Logger logger);

    /// Whether "quantization.json" exists at the top of the snapshot.
    bool hasQuantization() const;
    /// The snapshot's manifest, or nothing when it is missing or unreadable.
    std::optional<ZImageQuantizationManifest> loadQuantizationManifest() const;
    /// The manifest of a quantized snapshot, nothing for a full-precision one. A
    /// manifest that is there but cannot be read throws its own FileReadError or
    /// JSONDecodingError: loaded as full precision, the weights would fail to fit
    /// with an error that never names the manifest.
    std::optional<ZImageQuantizationManifest> requireQuantizationManifest() const;

    /// One component's tensors under their stored names. On a standard snapshot
    /// each tensor is converted to `dtype` when one is given; a quantized
    /// snapshot's tensors keep their stored types. Reader, loader and folder
    /// listing errors pass through; missing shards and folders are warnings,
    /// except that a standard component none of whose listed files exists throws
    /// WeightsFileError "transformer: weight files not found: <file>, <file>, …".
    Weights loadTransformer(std::optional<mx::Dtype> dtype = std::nullopt) const;
    Weights loadTextEncoder(std::optional<mx::Dtype> dtype = std::nullopt) const;
    Weights loadVAE(std::optional<mx::Dtype> dtype = std::nullopt) const;
    /// All three, keys prefixed "transformer.", "text_encoder." and "vae."; a
    /// component without any of its files is left out with warnings.
    Weights loadAll(std::optional<mx::Dtype> dtype = std::nullopt) const;

    /// Every tensor of one safetensors file: a path starting with "/" as given,
    /// any other inside the snapshot. A missing file throws WeightsFileError
    /// "Controlnet weights file not found: <path>".
    Weights loadControlnetWeights(const std::string& path, std::optional<mx::Dtype> dtype = std::nullopt) const;

    const std::filesystem::path& snapshot() const { return snapshot_; }

private:
    Weights loadQuantizedComponent(const std::string& component) const;
    Weights loadStandardComponent(const std::vector<std::string>& files, std::optional<mx::Dtype> dtype) const;
    std::vector<std::string> resolveShardFiles(const std::optional<std::string>& indexPath,
                                               const std::vector<std::string>& fallback) const;
    Weights loadQuantizedAll() const;
    Weights loadStandardAll(std::optional<mx::Dtype> dtype) const;

    std::filesystem::path snapshot_;
    kit::log::Logger logger_;
};

}  // namespace zimage
