/*
 * Logs which of a snapshot's expected weight files are on disk. Transformer and text-encoder names
 * come from their indexes or the fallback lists, VAE names from a fixed list, and all are joined
 * into one list and tested in that order.
 */
#include "engine/weights/z_image_weights_loader.h"

#include "engine/support/file_system.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/shard_index.h"

namespace zimage {

ZImageWeightsLoader::ZImageWeightsLoader(std::filesystem::path snapshot, kit::log::Logger logger)
    : snapshot_(std::move(snapshot)),
      logger_(std::move(logger)) {}

std::vector<std::string> ZImageWeightsLoader::resolveShardFiles(const std::optional<std::string>& indexPath,
                                                                const std::vector<std::string>& fallback) const {
    // The `zimage::` is needed: unqualified, the name would find this two-argument member and hide
    // the free function.
    return zimage::resolveShardFiles(snapshot_, indexPath, fallback, logger_);
}

void ZImageWeightsLoader::listComponents() const {
    auto expected = resolveShardFiles(ZImageFiles::transformerIndex, ZImageFiles::transformerWeights);
    auto textEncoder = resolveShardFiles(ZImageFiles::textEncoderIndex, ZImageFiles::textEncoderWeights);
    expected.insert(expected.end(), textEncoder.begin(), textEncoder.end());
    expected.insert(expected.end(), ZImageFiles::vaeWeights.begin(), ZImageFiles::vaeWeights.end());
    for (const auto& file : expected) {
        logger_.info(file + ": " + (existsQuietly(snapshot_ / file) ? "found" : "missing"));
    }
}

}  // namespace zimage
