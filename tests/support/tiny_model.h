#pragma once
// A complete tiny model snapshot in the real layout: the four configurations,
// random weights for the text encoder, transformer and VAE under their
// checkpoint names and file names, and the test tokenizer. Generating with it
// runs every real loading and compute path in a fraction of a second.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/tiny_snapshot.h"

namespace quorvane::testing {

/// Tiny configurations a whole generation runs with: the text encoder's
/// vocabulary covers the test tokenizer, and the VAE has two levels (images are
/// twice the latents' size).
TinyConfigs tinyModelConfigs();

/// Writes `configs` and seeded random bfloat16 weights (small values, so the
/// networks stay finite) for the three networks, plus the test tokenizer, into
/// `snapshot`.
void writeTinyModel(const std::filesystem::path& snapshot, const TinyConfigs& configs = tinyModelConfigs(),
                    uint64_t seed = 0);

/// Ways a snapshot's weights can fail to reach its networks while every file
/// still reads: one transformer shard under another name than the index gives,
/// text-encoder tensors without their "model." prefix, a VAE file with no tensors.
enum class WeightsFault {
    transformerShardRenamed,
    textEncoderKeysUnprefixed,
    vaeFileEmpty,
    /// Every file loads and fits, but the transformer's last layer adds NaN.
    transformerOutputNaN,
};

/// Applies `fault` to a snapshot written by writeTinyModel.
void breakWeights(const std::filesystem::path& snapshot, WeightsFault fault);

/// Runs `request` and records a test failure unless it throws
/// IncompleteWeightsError naming `component` and a missing tensor.
void expectIncompleteWeights(const std::function<void()>& request, const std::string& component);

/// The folder under which the hub cache keeps a snapshot of `repoId`
/// (<cache>/models--owner--name/snapshots/<commit>).
std::filesystem::path hubCacheSnapshotFolder(const std::filesystem::path& cache, const std::string& repoId,
                                             const std::string& commit = std::string(40, 'a'));

}  // namespace quorvane::testing
