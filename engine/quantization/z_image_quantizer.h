#pragma once
// The quantization operations of the model package: finding and reading the
// manifests beside quantized weights (here), quantizing snapshots offline and
// quantizing layers at load time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "engine/quantization/z_image_quantization_manifest.h"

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

}  // namespace zimage::ZImageQuantizer
