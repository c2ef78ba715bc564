#include "engine/weights/z_image_weights_loader.h"

#include <set>

#include <nlohmann/json.hpp>

#include "engine/support/error.h"
#include "engine/support/file_system.h"
#include "engine/support/json_decoding.h"
#include "engine/support/z_image_files.h"

namespace zimage {

namespace {

/// The distinct shard names of a shard index's "weight_map".
std::set<std::string> shardNames(const std::filesystem::path& indexFile) {
    auto index = json::object(json::readFile(indexFile), "safetensors index");
    auto weightMap = index.find("weight_map");
    if (weightMap == index.end() || !weightMap->is_object())
        throw JSONDecodingError("key 'weight_map': missing or not an object");
    std::set<std::string> names;
    for (const auto& [tensor, file] : weightMap->items()) {
        if (!file.is_string()) throw JSONDecodingError("weight_map entry '" + tensor + "' is not a file name");
        names.insert(file.get<std::string>());
    }
    return names;
}

}  // namespace

ZImageWeightsLoader::ZImageWeightsLoader(std::filesystem::path snapshot, kit::log::Logger logger)
    : snapshot_(std::move(snapshot)), logger_(std::move(logger)) {}

std::vector<std::string> ZImageWeightsLoader::resolveShardFiles(const std::optional<std::string>& indexPath,
                                                                const std::vector<std::string>& fallback) const {
    if (!indexPath || !existsQuietly(snapshot_ / *indexPath)) return fallback;
    std::set<std::string> names;
    try {
        names = shardNames(snapshot_ / *indexPath);
    } catch (const std::exception& e) {
        logger_.warning(fmt::format("Failed to parse safetensors index at {}: {}", *indexPath, e.what()));
        return fallback;
    }
    const auto folder = std::filesystem::path(*indexPath).parent_path().generic_string();
    std::vector<std::string> files;
    for (const auto& name : names) {
        files.push_back(folder.empty() || name.find('/') != std::string::npos ? name : folder + "/" + name);
    }
    return files.empty() ? fallback : files;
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
