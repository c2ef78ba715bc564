#pragma once
// A full-size snapshot of the default model with random weights, for timing the
// whole pipeline: every configuration, file name and tensor name of the real
// snapshot, in the form the quantized model ships (the offline quantizer's
// selection of transformer and text-encoder layers at 8 bits, groups of 64,
// affine, with its "quantization.json"; everything else bfloat16), and the test
// tokenizer. About 11 GB; written once, then reused. Also in full precision.

#include <filesystem>

namespace bench {

/// The snapshot in `folder`, written first unless a complete one is already there
/// (a marker file is written last, so an interrupted write is redone).
std::filesystem::path quantizedModelSnapshot(const std::filesystem::path& folder);

/// The same snapshot in full precision: every tensor bfloat16, as the released
/// model ships (about 20 GB: a 12 GB transformer, an 8 GB text encoder); written
/// once, then reused.
std::filesystem::path fullPrecisionModelSnapshot(const std::filesystem::path& folder);

/// Random weights for the default model's control network in `folder`, as the
/// offline quantizer writes them for the 8-bit model ("model.safetensors" with its
/// "controlnet_quantization.json": the blocks' linear layers at 8 bits, groups of
/// 64, affine; everything else bfloat16). About 3.5 GB; written once, then reused.
std::filesystem::path quantizedControlnetWeights(const std::filesystem::path& folder);

/// Where benchmarks keep what they write once: $QUORVANE_BENCH_CACHE, or else
/// ~/.cache/quorvane-bench.
std::filesystem::path cacheFolder();

}  // namespace bench
