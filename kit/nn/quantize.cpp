/*
 * Collects quantized replacements for the linear and embedding leaves the filter answers for, then
 * hands them to the model together.
 */
#include "kit/nn/quantize.h"

#include "kit/nn/quantized_embedding.h"
#include "kit/nn/quantized_linear.h"

namespace kit::nn {

std::vector<std::string> quantize(Module& model, const QuantizeFilter& filter) {
    Module::NamedModules replacements;
    std::vector<std::string> swapped;
    for (auto& [path, module] : model.leafModules()) {
        // The quantized classes derive from Linear and Embedding, so the casts below would match
        // them and packed words would be quantized again.
        if (dynamic_cast<QuantizedLinear*>(module.get()) || dynamic_cast<QuantizedEmbedding*>(module.get())) continue;
        auto* linear = dynamic_cast<Linear*>(module.get());
        auto* embedding = dynamic_cast<Embedding*>(module.get());
        if (!linear && !embedding) continue;
        auto spec = filter(path, *module);
        if (!spec) continue;
        if (linear)
            replacements.emplace_back(path, QuantizedLinear::from(*linear, *spec));
        else
            replacements.emplace_back(path, QuantizedEmbedding::from(*embedding, *spec));
        swapped.push_back(path);
    }
    // Nothing is replaced before this call, so an exception during the walk leaves the model's
    // layers in place.
    model.replaceModules(replacements);
    return swapped;
}

}  // namespace kit::nn
