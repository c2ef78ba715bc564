/*
 * Replaces a module's lazy parameters with cast, optionally quantized and evaluated ones, and adds
 * up parameter storage; MLX computes nothing until eval, so the order of these steps decides which
 * arrays are alive together.
 */
#include "bench/random_weights.h"

#include "kit/nn/embedding.h"
#include "kit/nn/quantize.h"

namespace bench {

void materialise(kit::nn::Module& unit, mx::Dtype dtype, const std::optional<kit::nn::QuantizationSpec>& quantization) {
    kit::nn::Module::NamedParameters cast;
    for (auto& [path, value] : unit.parameters())
        if (mx::issubdtype(value.dtype(), mx::floating) && value.dtype() != dtype)
            cast.emplace_back(path, mx::astype(value, dtype));
    unit.update(cast);
    if (quantization) {
        // Quantize from evaluated weights so each layer's float32 original is freed first.
        std::vector<mx::array> weights;
        for (auto& [path, value] : unit.parameters()) weights.push_back(value);
        mx::eval(weights);
        // Linear layers only: the snapshots keep embedding tables unquantized.
        kit::nn::quantize(unit, [&](const std::string&, const kit::nn::Module& layer) {
            return dynamic_cast<const kit::nn::Embedding*>(&layer) ? std::nullopt : quantization;
        });
    }
    // Quantizing swapped layers and their arrays, so the list is gathered afresh; without
    // quantization this is the eval that runs the casts.
    std::vector<mx::array> weights;
    for (auto& [path, value] : unit.parameters()) weights.push_back(value);
    mx::eval(weights);
}

double parameterMiB(const kit::nn::Module& module) {
    double bytes = 0;
    for (auto& [path, value] : module.parameters()) bytes += double(value.nbytes());
    // A 3840×3840 bfloat16 weight has 29,491,200 bytes, which gives 28.125 here.
    return bytes / (1 << 20);
}

}  // namespace bench
