#pragma once
// The flow-matching Euler scheduler: the noise schedule of one generation and
// the Euler step along it. The schedule is computed in 32-bit floats, one
// rounding per operation in the order written, so a seed always gives the
// same image.

#include <cstdint>
#include <optional>
#include <vector>

#include <mlx/mlx.h>

#include "engine/support/z_image_model_configs.h"

namespace zimage {

class FlowMatchEulerScheduler {
public:
    /// Requires numInferenceSteps ≥ 1 and config.numTrainTimesteps ≥ 1.
    /// `mu` shifts the schedule dynamically when the configuration asks for it.
    FlowMatchEulerScheduler(int64_t numInferenceSteps, const ZImageSchedulerConfig& config,
                            std::optional<float> mu = std::nullopt);

    /// sample + modelOutput · (sigmas[i+1] − sigmas[i]), with the step cast to
    /// the sample's dtype first. Requires 0 ≤ i < numInferenceSteps.
    mlx::core::array step(const mlx::core::array& modelOutput, int64_t timestepIndex,
                          const mlx::core::array& sample) const;

    /// [n + 1] float32: the n noise levels from 1.0 down, then 0.
    mlx::core::array sigmas;
    /// [n] float32: sigma · numTrainTimesteps for each step.
    mlx::core::array timesteps;
    int64_t numInferenceSteps;

    /// The schedule as plain floats (the same values as the tensors).
    const std::vector<float>& sigmaValues() const { return sigmaValues_; }
    const std::vector<float>& timestepValues() const { return timestepValues_; }

private:
    static std::vector<float> linspace(float start, float end, int64_t count);
    std::vector<float> sigmaValues_;
    std::vector<float> timestepValues_;
};

}  // namespace zimage
