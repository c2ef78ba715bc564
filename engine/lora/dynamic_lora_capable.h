#pragma once
// The run-time low-rank delta that an adapted layer adds to its output.

#include <optional>

#include <mlx/mlx.h>

namespace zimage {

class DynamicLoRACapable {
public:
    virtual ~DynamicLoRACapable() = default;

    void setLoRA(mlx::core::array down, mlx::core::array up, float scale);
    /// Drops both matrices and sets the scale to 0.
    void clearLoRA();
    /// Both matrices present and a scale above 0.
    bool hasLoRA() const;
    /// (x · downᵀ) · upᵀ × scale in the products' dtype, or nothing without a delta.
    /// The products follow the layer kit's compute policy.
    std::optional<mlx::core::array> computeLoRAContribution(const mlx::core::array& x) const;

    std::optional<mlx::core::array> loraDown;  // [rank, in]
    std::optional<mlx::core::array> loraUp;    // [out, rank]
    float loraScale = 0.0f;

protected:
    /// base + delta cast to base's dtype, or base alone without a delta.
    mlx::core::array addContribution(const mlx::core::array& base, const mlx::core::array& x) const;
};

}  // namespace zimage
