/*
 * Finds the manifests in a folder and loads the control network's one.
 */
#include "engine/quantization/z_image_quantizer.h"

#include "engine/support/file_system.h"

namespace zimage::ZImageQuantizer {

bool hasQuantization(const std::filesystem::path& folder) { return existsQuietly(folder / manifestFile); }

bool hasControlnetQuantization(const std::filesystem::path& folder) {
    return existsQuietly(folder / controlnetManifestFile);
}

std::optional<ZImageQuantizationManifest> loadControlnetManifest(const std::filesystem::path& folder) {
    // Checked first so that an absent file gives nothing, while one that exists but cannot be read
    // or decoded still throws.
    if (!hasControlnetQuantization(folder)) return std::nullopt;
    return ZImageQuantizationManifest::load(folder / controlnetManifestFile);
}

}  // namespace zimage::ZImageQuantizer
