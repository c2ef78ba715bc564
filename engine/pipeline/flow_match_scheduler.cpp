/*
 * Computes the noise levels of one generation and advances a sample along them. The constructor
 * spaces the levels evenly, shifts them dynamically or statically, and derives the timesteps from
 * the shifted values; step() then moves the sample by the difference between two neighbouring
 * levels.
 */
#include "engine/pipeline/flow_match_scheduler.h"

#include <cmath>

namespace zimage {

namespace mx = mlx::core;

namespace {
// Each helper rounds once, keeping the evaluation order explicit.
inline float mul(float a, float b) { return a * b; }
inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline float div(float a, float b) { return a / b; }
}  // namespace

std::vector<float> FlowMatchEulerScheduler::linspace(float start, float end, int64_t count) {
    // A single point has no spacing, and count − 1 would be a zero divisor.
    if (count < 2) return {start};
    float step = div(sub(end, start), float(count - 1));
    std::vector<float> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) out[size_t(i)] = add(mul(step, float(i)), start);
    return out;
}

FlowMatchEulerScheduler::FlowMatchEulerScheduler(int64_t n, const ZImageSchedulerConfig& config,
                                                 std::optional<float> mu)
    : sigmas(mx::array(0.0f)),
      timesteps(mx::array(0.0f)),
      numInferenceSteps(n) {
    const float N = float(config.numTrainTimesteps);
    const float s = config.shift;

    // The end of the range: N times the statically shifted smallest noise level 1/N.
    float r = div(1.0f, N);
    // With N = 1000 and s = 3: a = 0.003, c = 1.002, and E is about 2.994.
    float a = mul(r, s);
    float b = add(s, -1.0f);
    float c = add(mul(r, b), 1.0f);
    float E = mul(div(a, c), N);

    auto values = linspace(N, E, n);
    for (auto& v : values) v = div(v, N);

    if (config.useDynamicShifting && mu) {
        float e = std::exp(*mu);
        // Keeps 1.0 at 1.0 and raises the levels between 0 and 1 when mu is positive: with e = 3,
        // 0.5 becomes 3 / (3 + 1) = 0.75.
        for (auto& sigma : values) sigma = div(e, add(e, add(div(1.0f, sigma), -1.0f)));
    } else if (std::fabs(sub(s, 1.0f)) > 1.1920929e-7f) {
        for (auto& x : values) {
            // The static shift, s·x / (1 + (s − 1)·x): with s = 3, 0.5 becomes 1.5 / 2 = 0.75. At
            // s = 1 it would change nothing, hence the test above.
            float d = add(mul(sub(s, 1.0f), x), 1.0f);
            if (d > 0) x = div(mul(s, x), d);
        }
    }

    timestepValues_.reserve(values.size());
    for (float v : values) timestepValues_.push_back(mul(v, N));
    sigmaValues_ = values;
    // Added after the timesteps are derived, so they stay n long while the last step still has a
    // level to end on.
    sigmaValues_.push_back(0.0f);

    sigmas = mx::array(sigmaValues_.data(), {int(sigmaValues_.size())}, mx::float32);
    timesteps = mx::array(timestepValues_.data(), {int(timestepValues_.size())}, mx::float32);
}

mx::array FlowMatchEulerScheduler::step(const mx::array& modelOutput, int64_t i, const mx::array& sample) const {
    // Negative while the levels fall: a one-step schedule has levels 1 and 0, so its step is −1.
    auto dt = mx::array(sub(sigmaValues_[size_t(i + 1)], sigmaValues_[size_t(i)]));
    dt = mx::astype(dt, sample.dtype());
    return mx::add(sample, mx::multiply(modelOutput, dt));
}

}  // namespace zimage
