#pragma once
// Multi-head self-attention with optional query/key RMS norms and rotary positions.

#include <memory>
#include <optional>
#include <vector>

#include "kit/nn/linear.h"
#include "kit/nn/norms.h"

namespace zimage {

namespace mx = mlx::core;

/// Children "to_q", "to_k", "to_v", "to_out.0" (linear dim → dim, no bias) and,
/// with qkNorm, "norm_q" and "norm_k" (RMS norms over the head features).
/// Keys and values have as many heads as the queries.
class ZImageSelfAttention : public kit::nn::Module {
public:
    /// Throws TransformerError unless heads > 0 and heads divides dim.
    ZImageSelfAttention(int dim, int heads, float normEps, bool qkNorm);
    std::string typeName() const override { return "ZImageSelfAttention"; }

    /// x [B, L, dim]; attnMask is handed to the attention product unchanged
    /// (additive); freqsCis [L, headDim/2, 2]. Returns [B, L, dim].
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& attnMask = std::nullopt,
                         const std::optional<mx::array>& freqsCis = std::nullopt) const;

    int dim;
    int heads;
    int headDim;
    bool useQKNorm;
    float scale;

    std::shared_ptr<kit::nn::Linear> toQ;
    std::shared_ptr<kit::nn::Linear> toK;
    std::shared_ptr<kit::nn::Linear> toV;
    std::vector<std::shared_ptr<kit::nn::Linear>> toOut;
    std::shared_ptr<kit::nn::RMSNorm> normQ;  // absent without qkNorm
    std::shared_ptr<kit::nn::RMSNorm> normK;
};

}  // namespace zimage
