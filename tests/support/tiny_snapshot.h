#pragma once
// Tiny model snapshots for tests: the real file layout and configuration shape
// with very small networks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

namespace quorvane::testing {

/// Configurations of a tiny model: every key of the real files, small sizes.
/// Callers may change any value before writing.
struct TinyConfigs {
    nlohmann::json transformer;
    nlohmann::json vae;
    nlohmann::json scheduler;
    nlohmann::json textEncoder;

    TinyConfigs();
    /// Writes the four configuration files and "model_index.json" into `snapshot`.
    void write(const std::filesystem::path& snapshot) const;
};

/// The default model's configurations at their full sizes, in the snapshot's own keys.
TinyConfigs defaultModelConfigs();

/// One tensor of a tiny checkpoint: its name and shape.
struct TensorSpec {
    std::string name;
    std::vector<int> shape;
};

/// Random bfloat16 tensors (standard normal, seeded) of the given names and shapes.
std::map<std::string, mlx::core::array> randomTensors(const std::vector<TensorSpec>& specs, uint64_t seed = 0);

/// Writes one safetensors file holding `tensors` (folders are created).
void writeSafeTensors(const std::filesystem::path& file, const std::map<std::string, mlx::core::array>& tensors);

/// Deals `tensors` out over the shard `files` (relative to `snapshot`) in name
/// order and, when `indexFile` is not empty, writes the index naming each shard
/// by its file name.
void writeShardedTensors(const std::filesystem::path& snapshot, const std::map<std::string, mlx::core::array>& tensors,
                         const std::vector<std::string>& files, const std::string& indexFile);

/// One weight file of a sharded checkpoint: its path relative to the snapshot
/// and the tensors it holds.
struct Shard {
    std::string file;
    std::vector<TensorSpec> tensors;
};

/// Writes each shard as a file of random bfloat16 tensors below `snapshot` and,
/// when `indexFile` is not empty, the shard index there: {"metadata": {...},
/// "weight_map": {tensor name: shard file name relative to the index's folder}}.
/// Returns every tensor written, by name, so tests can compare what they load.
std::map<std::string, mlx::core::array> writeShards(const std::filesystem::path& snapshot, const std::string& indexFile,
                                                    const std::vector<Shard>& shards, uint64_t seed = 0);

}  // namespace quorvane::testing
