#include "engine/quantization/z_image_quantizer.h"

namespace zimage::ZImageQuantizer {

namespace {
bool somethingAt(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}
}  // namespace

bool hasQuantization(const std::filesystem::path& folder) { return somethingAt(folder / manifestFile); }

bool hasControlnetQuantization(const std::filesystem::path& folder) { return somethingAt(folder / controlnetManifestFile); }

std::optional<ZImageQuantizationManifest> loadControlnetManifest(const std::filesystem::path& folder) {
    if (!hasControlnetQuantization(folder)) return std::nullopt;
    return ZImageQuantizationManifest::load(folder / controlnetManifestFile);
}

}  // namespace zimage::ZImageQuantizer
