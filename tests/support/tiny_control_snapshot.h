#pragma once
// A complete tiny model for the control pipeline: configurations, seeded
// weights for every network (transformer with as many layers as the control
// places need, VAE, text encoder), the test tokenizer, plus a matching tiny
// control network and a style adapter file.

#include <filesystem>

#include "tests/support/tiny_snapshot.h"

namespace quorvane::testing {

struct TinyControlSnapshot {
    /// The snapshot folder (inside the hub cache layout when written there).
    std::filesystem::path snapshot;
    /// One safetensors file with every control-network tensor.
    std::filesystem::path controlnet;
    /// A style adapter for a few attention layers.
    std::filesystem::path lora;
};

/// The tiny configurations: 29 main layers and 2 refiner layers (the control
/// places reach layer 28 and refiner 1), a 4-level VAE (latent divisor 8) and
/// a text encoder whose vocabulary covers the test tokenizer.
TinyConfigs tinyControlConfigs();

/// Writes the snapshot into `snapshot` and the control network and adapter
/// files into `extras`.
TinyControlSnapshot writeTinyControlSnapshot(const std::filesystem::path& snapshot,
                                             const std::filesystem::path& extras);

/// The snapshot folder of `modelId` inside a hub cache:
/// <cache>/models--owner--name/snapshots/<revision hash>.
std::filesystem::path hubCacheSnapshotFolder(const std::filesystem::path& cache, const std::string& modelId);

}  // namespace quorvane::testing
