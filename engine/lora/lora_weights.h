#pragma once
// One loaded style adapter: per transformer parameter path, the low-rank pair
// (down [rank, input width], up [output width, rank]) as stored in the file.

#include <map>
#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace zimage {

struct LoRAPair {
    mlx::core::array down;  // [rank, in]
    mlx::core::array up;    // [out, rank]
};

struct LoRAWeights {
    /// An absent alpha becomes the rank.
    LoRAWeights(std::map<std::string, LoRAPair> weights, int rank, std::optional<float> alpha = std::nullopt);

    /// alpha ÷ rank when rank ≥ 1, else 1.0.
    float effectiveScale() const;
    int layerCount() const { return int(weights.size()); }

    std::map<std::string, LoRAPair> weights;
    int rank;
    float alpha;
};

}  // namespace zimage
