/*
 * Turns flat checkpoint maps into the nested parameter trees of the transformer, the text encoder
 * and the VAE. The first two work through a Builder, which copies the map, moves the tensors it is
 * asked for into a flat list under their module paths, and unflattens that list at the end. What
 * nobody asked for stays behind in the copy and never reaches the tree. The number of blocks is
 * not configured but read from the tensor names by collectIndices. The VAE path has no such table:
 * it keeps every tensor and changes only layout and type.
 */
#include "engine/weights/z_image_weights_parameters.h"

#include <set>

#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/util/array_dtype.h"

namespace zimage::ZImageWeightsParameters {

namespace {

/// Moves checkpoint tensors out of a working copy into the flat result.
class Builder {
public:
    // Works on its own copy of the map, so taking tensors out leaves the caller's map whole. Of
    // the manifest only its presence matters here; its content is not read.
    Builder(const Weights& weights, const std::optional<ZImageQuantizationManifest>& manifest,
            std::optional<mx::Dtype> dtype)
        : source_(weights),
          quantizedCheckpoint_(manifest.has_value()),
          dtype_(dtype) {}

    /// A single tensor, cast when a type was asked for.
    void single(const std::string& from, const std::string& to) {
        // A missing tensor is skipped silently, so a gap in the checkpoint shows only as a path
        // absent from the tree.
        if (auto t = take(from)) put(to, cast(*t));
    }

    /// A linear layer S → D: weight (uncast when quantized), optional bias (always
    /// cast), and the scales and offsets of a quantized layer (never cast).
    void linear(const std::string& from, const std::string& to, bool withBias) {
        // Decided before the takes below, because they erase the names it looks up. Without a
        // manifest a ".scales" tensor is ignored: it stays behind and the weight is cast like any
        // other.
        bool quantized = quantizedCheckpoint_ && source_.count(from + ".scales");
        // A quantized weight holds packed integer codes, not values, so a cast would spoil it.
        // With float16 asked for, a quantized layer keeps its weight type while its ".bias"
        // becomes float16.
        if (auto w = take(from + ".weight")) put(to + ".weight", quantized ? *w : cast(*w));
        if (withBias)
            if (auto b = take(from + ".bias")) put(to + ".bias", cast(*b));
        if (quantized) {
            if (auto s = take(from + ".scales")) put(to + ".scales", *s);
            // ".biases" holds the offsets of the quantization and is not the layer's additive
            // ".bias"; a quantized layer may carry both.
            if (auto o = take(from + ".biases")) put(to + ".biases", *o);
        }
    }

    bool has(const std::string& name) const { return source_.count(name) > 0; }
    void drop(const std::string& name) { source_.erase(name); }
    // A snapshot, so a caller can walk the names while the builder erases entries from the map.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, _] : source_) out.push_back(name);
        return out;
    }
    kit::nn::ParameterTree tree() const { return kit::nn::unflatten(flat_); }

private:
    // Hands each tensor out once: a second request for the same name finds nothing. The array is
    // copied before the erase, which destroys the map's own element.
    std::optional<mx::array> take(const std::string& name) {
        auto it = source_.find(name);
        if (it == source_.end()) return std::nullopt;
        auto tensor = it->second;
        source_.erase(it);
        return tensor;
    }
    mx::array cast(const mx::array& t) const { return dtype_ ? ensureDType(t, *dtype_) : t; }
    void put(const std::string& name, mx::array t) { flat_.emplace_back(name, std::move(t)); }

    Weights source_;
    bool quantizedCheckpoint_;
    std::optional<mx::Dtype> dtype_;
    std::vector<std::pair<std::string, mx::array>> flat_;
};

// Paths stay as they are, with `base` being for example "layers.3". Only the modulation and the
// output projection ask for a bias; a ".bias" beside another projection would be left behind. A
// block without modulation tensors simply gets none.
void assignTransformerBlock(Builder& b, const std::string& base) {
    b.linear(base + ".adaLN_modulation.0", base + ".adaLN_modulation.0", true);
    for (const auto* norm : {".attention_norm1.weight", ".attention_norm2.weight", ".ffn_norm1.weight",
                             ".ffn_norm2.weight", ".attention.norm_q.weight", ".attention.norm_k.weight"})
        b.single(base + norm, base + norm);
    for (const auto* projection : {".attention.to_q", ".attention.to_k", ".attention.to_v"})
        b.linear(base + projection, base + projection, false);
    b.linear(base + ".attention.to_out.0", base + ".attention.to_out.0", true);
    for (const auto* ffn : {".feed_forward.w1", ".feed_forward.w2", ".feed_forward.w3"})
        b.linear(base + ffn, base + ffn, false);
}

}  // namespace

std::vector<int> collectIndices(const std::vector<std::string>& names, const std::string& prefix) {
    // The set orders by number and removes repeats: "layers.10.a", "layers.2.b" and "layers.2.c"
    // give 2, 10, although as text "10" sorts before "2".
    std::set<int> indices;
    for (const auto& name : names) {
        if (!name.starts_with(prefix)) continue;
        auto rest = name.substr(prefix.size());
        auto dot = rest.find('.');
        if (dot == std::string::npos || dot == 0) continue;
        auto segment = rest.substr(0, dot);
        // Nine digits reach at most 999999999, which fits a 32-bit int, so std::stoi below cannot
        // throw.
        if (segment.find_first_not_of("0123456789") != std::string::npos || segment.size() > 9) continue;
        indices.insert(std::stoi(segment));
    }
    return {indices.begin(), indices.end()};
}

kit::nn::ParameterTree transformerParameters(const Weights& weights,
                                             const std::optional<ZImageQuantizationManifest>& manifest,
                                             std::optional<mx::Dtype> dtype) {
    Builder b(weights, manifest, dtype);
    namespace names = TransformerCheckpointNames;
    const std::string timestep = names::timestepEmbedder;
    b.linear(timestep + ".mlp.0", timestep + ".mlp.0", true);
    b.linear(timestep + ".mlp.2", timestep + ".mlp.2", true);
    // The norm's weight decides for the whole caption embedder: without it the linear layer is not
    // taken either. These are the two modules whose paths differ from their checkpoint names.
    if (b.has(std::string(names::captionNorm) + ".weight")) {
        b.linear(names::captionNorm, names::captionNormModule, false);
        b.linear(names::captionLinear, names::captionLinearModule, true);
    }
    // The indices are collected in full before the first block of a list is assigned, so the
    // erasing does not disturb the loop. The added dot keeps a prefix from matching a longer name
    // that merely starts the same.
    for (const auto* list : {names::layers, names::noiseRefiner, names::contextRefiner})
        for (int i : collectIndices(b.names(), std::string(list) + "."))
            assignTransformerBlock(b, std::string(list) + "." + std::to_string(i));
    const auto xEmbedder = names::xEmbedder();
    if (b.has(xEmbedder + ".weight")) b.linear(xEmbedder, xEmbedder, true);
    const auto finalLayer = names::finalLayer() + ".";
    // The final layer is taken as a group, and only when its linear weight is present.
    if (b.has(finalLayer + names::finalLinear + ".weight")) {
        const auto norm = finalLayer + names::finalNorm + ".weight";
        b.single(norm, norm);
        b.linear(finalLayer + names::finalLinear, finalLayer + names::finalLinear, true);
        b.linear(finalLayer + names::finalModulation, finalLayer + names::finalModulation, true);
    }
    b.drop(names::xPadToken);
    b.drop(names::capPadToken);
    return b.tree();
}

kit::nn::ParameterTree textEncoderParameters(const Weights& weights,
                                             const std::optional<ZImageQuantizationManifest>& manifest,
                                             std::optional<mx::Dtype> dtype) {
    Builder b(weights, manifest, dtype);
    b.single("model.embed_tokens.weight", "encoder.embed_tokens.weight");
    b.single("model.norm.weight", "encoder.norm.weight");
    for (int i : collectIndices(b.names(), "model.layers.")) {
        auto from = "model.layers." + std::to_string(i), to = "encoder.layers." + std::to_string(i);
        for (const auto* norm : {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                 ".self_attn.q_norm.weight", ".self_attn.k_norm.weight"})
            b.single(from + norm, to + norm);
        // These ask for a bias, but a checkpoint without one works too, since an absent tensor is
        // skipped.
        for (const auto* projection : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"})
            b.linear(from + projection, to + projection, true);
        for (const auto* projection : {".self_attn.o_proj", ".mlp.gate_proj", ".mlp.up_proj", ".mlp.down_proj"})
            b.linear(from + projection, to + projection, false);
    }
    return b.tree();
}

kit::nn::ParameterTree vaeParameters(const Weights& weights, std::optional<mx::Dtype> dtype) {
    std::vector<std::pair<std::string, mx::array>> flat;
    for (const auto& [name, tensor] : weights) {
        // Moves the channel axis last, as MLX convolutions expect: a weight of shape [512, 16, 3,
        // 3] becomes [512, 3, 3, 16]. The check for four dimensions keeps other weights under a
        // ".conv" name untouched.
        auto t = name.find(".conv") != std::string::npos && name.ends_with(".weight") && tensor.ndim() == 4
                     ? mx::transpose(tensor, {0, 2, 3, 1})
                     : tensor;
        flat.emplace_back(name, dtype ? ensureDType(t, *dtype) : t);
    }
    return kit::nn::unflatten(flat);
}

}  // namespace zimage::ZImageWeightsParameters
