#pragma once
// What the precision tables share: the precision a case runs in, a scope that
// sets it, and the measures of an error.

#include <cmath>
#include <string>

#include <mlx/mlx.h>

#include "kit/nn/compute.h"
#include "kit/nn/onednn.h"
#include "kit/nn/strip_product.h"

namespace nn_precision {

namespace mx = mlx::core;

/// A precision a table case runs in, named for the case's name; `strips` false
/// holds the strip product off, so that on a CPU that has it the products take
/// the path of one without it.
struct Precision {
    std::string name;
    kit::nn::Precision precision;
    bool strips = true;
};

/// Sets the compute precision (and whether the strip product may run) for its
/// lifetime, then restores what was before.
class PrecisionScope {
public:
    explicit PrecisionScope(kit::nn::Precision precision, bool strips = true) : saved_(kit::nn::precision()) {
        kit::nn::setPrecision(precision);
        kit::nn::allowStripProduct(strips);
    }
    ~PrecisionScope() {
        kit::nn::setPrecision(saved_);
        kit::nn::allowStripProduct(true);
    }

private:
    kit::nn::Precision saved_;
};

inline mx::array normal(mx::Shape shape, int seed) {
    return mx::random::normal(shape, mx::float32, mx::random::key(seed));
}

inline mx::array f32(const mx::array& a) { return a.dtype() == mx::bool_ ? a : mx::astype(a, mx::float32); }

inline float maxAbs(const mx::array& a) { return mx::max(mx::abs(f32(a))).item<float>(); }

inline float rms(const mx::array& a) { return std::sqrt(mx::mean(mx::square(f32(a))).item<float>()); }

/// Whether oneDNN names one of its native bfloat16 kernels (AMX, AVX512-BF16).
inline bool nativeBfloat16(const std::string& implementation) {
    return kit::nn::onednn::nativeBfloat16Implementation(implementation);
}

}  // namespace nn_precision
