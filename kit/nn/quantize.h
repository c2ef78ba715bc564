#pragma once
// The quantize walk: swaps float layers for their quantized forms.

#include <functional>
#include <optional>

#include "kit/nn/module.h"
#include "kit/nn/quantization_spec.h"

namespace kit::nn {

/// Asked once per leaf Linear or Embedding (not already quantized) with its
/// dotted path; answering a spec swaps the layer, answering nothing keeps it.
using QuantizeFilter = std::function<std::optional<QuantizationSpec>(const std::string& path, const Module& layer)>;

/// Walks `model` and replaces every answered layer by its quantized form
/// (QuantizedLinear or QuantizedEmbedding, made from the layer's current
/// weights). Returns the paths swapped, in walk order.
std::vector<std::string> quantize(Module& model, const QuantizeFilter& filter);

}  // namespace kit::nn
