/*
 * Turns a shard index into the list of weight files to load, as paths relative to the snapshot.
 * The names are read from the index, placed in the index's own folder and checked to stay inside
 * the snapshot. A missing, unreadable or empty index gives the caller's fallback list instead.
 */
#include "engine/weights/shard_index.h"

#include <set>

#include <nlohmann/json.hpp>

#include "engine/support/error.h"
#include "engine/support/file_system.h"
#include "engine/support/json_decoding.h"

namespace zimage {

namespace {

/// The distinct shard names of a shard index's "weight_map".
std::set<std::string> shardNames(const std::filesystem::path& indexFile) {
    auto index = json::object(json::readFile(indexFile), "safetensors index");
    auto weightMap = index.find("weight_map");
    if (weightMap == index.end() || !weightMap->is_object())
        throw JSONDecodingError("key 'weight_map': missing or not an object");
    // Many tensors share one shard, so the set drops repeats; it also makes the resulting file
    // order sorted and repeatable.
    std::set<std::string> names;
    for (const auto& [tensor, file] : weightMap->items()) {
        if (!file.is_string()) throw JSONDecodingError("weight_map entry '" + tensor + "' is not a file name");
        names.insert(file.get<std::string>());
    }
    return names;
}

/// Whether a snapshot-relative file name stays inside the snapshot.
bool staysInside(const std::string& name) {
    std::filesystem::path path(name);
    if (name.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
    // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
    for (const auto& part : path)
        if (part == "..") return false;
    return true;
}

}  // namespace

std::vector<std::string> resolveShardFiles(const std::filesystem::path& snapshot,
                                           const std::optional<std::string>& indexPath,
                                           const std::vector<std::string>& fallback, const kit::log::Logger& logger) {
    if (!indexPath || !existsQuietly(snapshot / *indexPath)) return fallback;
    const auto folder = std::filesystem::path(*indexPath).parent_path().generic_string();
    std::vector<std::string> files;
    try {
        for (const auto& name : shardNames(snapshot / *indexPath)) {
            // For an index at "transformer/index.json", the shard "a.safetensors" becomes
            // "transformer/a.safetensors", while "vae/a.safetensors" already has a folder and is
            // taken from the snapshot root.
            auto file = folder.empty() || name.find('/') != std::string::npos ? name : folder + "/" + name;
            if (!staysInside(file)) throw JSONDecodingError("shard '" + name + "' lies outside the snapshot folder");
            files.push_back(file);
        }
    } catch (const std::exception& e) {
        // One bad entry discards the names gathered so far, so the caller gets a full list or the
        // fallback, not a partial mix.
        logger.warning(fmt::format("Failed to parse safetensors index at {}: {}", *indexPath, e.what()));
        return fallback;
    }
    return files.empty() ? fallback : files;
}

}  // namespace zimage
