#pragma once
// The deterministic weights the tiny-transformer goldens are computed with
// (scripts/make_transformer_golden.py fills them by the same formula).

#include <map>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "kit/nn/module.h"

namespace quorvane::testing {

/// sin(0.9 · (i mod 97) + phase) in float32, i = 0 … n − 1.
mlx::core::array pattern(int n, float phase);
/// The same fill in `shape`, times `factor`.
mlx::core::array pattern(const mlx::core::Shape& shape, float phase, float factor = 1.0f);

/// Fills every parameter of `model` by its index in sorted path order, as the
/// golden script does (float32).
void fillGoldenWeights(kit::nn::Module& model);

/// The image and caption pad tokens of the golden cases that use them: [1, dim].
mlx::core::array goldenImagePadToken(int dim);
mlx::core::array goldenCaptionPadToken(int dim);

/// One case of tests/data/transformer/tiny_transformer_golden.json with its inputs made.
struct TransformerGoldenCase {
    std::string name;
    bool padTokens = false;
    mlx::core::array latents;
    mlx::core::array timestep;
    mlx::core::array prompt;
    std::vector<float> output;  // the reference output, row-major [B, 16, H, W]
};
std::vector<TransformerGoldenCase> transformerGoldenCases();
/// The golden's parameter paths and shapes.
std::map<std::string, std::vector<int>> transformerGoldenParameterShapes();

}  // namespace quorvane::testing
