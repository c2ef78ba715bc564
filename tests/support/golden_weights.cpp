/*
 * Produces reproducible tensors from a sine formula, so the golden data needs to store only shapes
 * and reference outputs, not weights or inputs. pattern() is the single source of values: the
 * model fill, the pad tokens and the case inputs differ in phase and scale. Changing its
 * arithmetic, or the order in which parameters are visited, breaks agreement with the stored
 * outputs.
 */
#include "tests/support/golden_weights.h"

#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

namespace mx = mlx::core;

mx::array pattern(int n, float phase) {
    // The remainder is taken on integers, before the cast, so the values repeat exactly every 97
    // elements: i = 98 gives the same as i = 1.
    auto i = mx::astype(mx::remainder(mx::arange(n, mx::int32), mx::array(97)), mx::float32);
    return mx::sin(mx::add(mx::multiply(i, mx::array(0.9f)), mx::array(phase)));
}

mx::array pattern(const mx::Shape& shape, float phase, float factor) {
    int n = 1;
    for (int d : shape) n *= d;
    return mx::reshape(mx::multiply(pattern(n, phase), mx::array(factor)), shape);
}

void fillGoldenWeights(kit::nn::Module& model) {
    std::map<std::string, mx::array> filled;
    int k = 0;
    for (auto& [path, current] : model.parameterMap()) {
        // k counts the parameters, so the third one has phase 0.74. Adding or renaming a parameter
        // can shift the phase of those after it.
        auto v = pattern(int(current.size()), float(0.37 * k++));
        // Matrices are divided by the root of their second dimension, so [8, 16] is scaled by 1/4.
        // Other tensors with "norm" in their path lie within 0.9 to 1.1, and the rest within 0.1
        // of zero.
        if (current.ndim() == 2)
            v = mx::multiply(v, mx::array(1.0f / std::sqrt(float(current.shape(1)))));
        else if (path.find("norm") != std::string::npos)
            v = mx::add(mx::array(1.0f), mx::multiply(mx::array(0.1f), v));
        else
            v = mx::multiply(mx::array(0.1f), v);
        filled.emplace(path, mx::reshape(v, current.shape()));
    }
    model.update(filled, kit::nn::UpdateCheck::shapes | kit::nn::UpdateCheck::allParametersSet);
}

mx::array goldenImagePadToken(int dim) { return pattern({1, dim}, 13.0f); }
mx::array goldenCaptionPadToken(int dim) { return pattern({1, dim}, 14.0f); }

namespace {
const nlohmann::json& transformerGolden() {
    // Parsed once, on first use, and shared by both readers below.
    static const nlohmann::json g = [] {
        std::ifstream in(std::string(QUORVANE_TEST_DATA) + "/transformer/tiny_transformer_golden.json");
        return nlohmann::json::parse(in);
    }();
    return g;
}
}  // namespace

std::vector<TransformerGoldenCase> transformerGoldenCases() {
    std::vector<TransformerGoldenCase> cases;
    for (const auto& c : transformerGolden()["cases"]) {
        auto latentShape = c["latentShape"].get<std::vector<int>>();
        auto promptShape = c["promptShape"].get<std::vector<int>>();
        auto timestep = c["timestep"].get<std::vector<float>>();
        cases.push_back({.name = c["name"].get<std::string>(),
                         .padTokens = c["padTokens"].get<bool>(),
                         .latents = pattern(mx::Shape(latentShape.begin(), latentShape.end()), 11.0f),
                         .timestep = mx::array(timestep.data(), {int(timestep.size())}),
                         .prompt = pattern(mx::Shape(promptShape.begin(), promptShape.end()), 12.0f, 2.0f),
                         .output = c["output"].get<std::vector<float>>()});
    }
    return cases;
}

std::map<std::string, std::vector<int>> transformerGoldenParameterShapes() {
    std::map<std::string, std::vector<int>> shapes;
    for (auto& [path, shape] : transformerGolden()["parameters"].items()) shapes[path] = shape.get<std::vector<int>>();
    return shapes;
}

}  // namespace quorvane::testing
