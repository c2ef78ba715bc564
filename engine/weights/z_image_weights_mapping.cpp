/*
 * Moves checkpoint tensors into the networks and checks that they arrived. An apply makes a
 * renamed copy of the map, swaps in quantized layers when there is a manifest, and hands the
 * matches to the module in one update; the transformer then loads its stem from the original map.
 * A verify walks the network's parameters, looks each one up in the map under its checkpoint name
 * and gathers the problems into one exception. It must run after the apply and with the same map,
 * because it compares array identities as well as shapes.
 */
#include "engine/weights/z_image_weights_mapping.h"

#include <algorithm>
#include <functional>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/quantization/z_image_quantizer.h"
#include "kit/nn/quantized_embedding.h"
#include "kit/nn/quantized_linear.h"
#include "kit/nn/shape_text.h"

namespace zimage::ZImageWeightsMapping {

namespace {
using kit::nn::shapeText;
namespace names = TransformerCheckpointNames;

// The copy handed out is cheap: an mx::array is a handle, and copies share both data and id.
// checkParameters relies on that id to recognise a tensor after it has passed through the mapping
// and the update.
std::optional<mx::array> find(const Weights& weights, const std::string& name) {
    auto it = weights.find(name);
    if (it == weights.end()) return std::nullopt;
    return it->second;
}

Weights prefixed(const Weights& weights, const std::string& prefix) {
    Weights out;
    for (const auto& [name, tensor] : weights) out.insert_or_assign(prefix + name, tensor);
    return out;
}

/// How a network's parameters relate to its checkpoint, for the verification.
struct Expectation {
    /// Parameter path → checkpoint name.
    std::function<std::string(const std::string&)> checkpointName = [](const std::string& p) { return p; };
    /// The VAE's 4-D tensors are stored [out, in, kh, kw] and held [out, kh, kw, in].
    bool convolutionsTransposed = false;
    /// Parameter path prefixes filled from elsewhere.
    std::vector<std::string> exempt{};
    /// When not empty, only parameters under these path prefixes are checked.
    std::vector<std::string> only{};
    /// A freshly built network of the same configuration: the shapes parameters
    /// filled outside the checked update must have.
    const kit::nn::Module* asBuilt = nullptr;
};

/// Problems found, shape problems first (they explain an update that failed as a whole).
struct Findings {
    std::vector<std::string> shapes;
    std::vector<std::string> missing;

    // Moves the collected problems into the exception, so it is the last thing to call on a
    // Findings.
    void throwIfAny(const std::string& component) {
        if (shapes.empty() && missing.empty()) return;
        shapes.insert(shapes.end(), missing.begin(), missing.end());
        throw IncompleteWeightsError(component, std::move(shapes));
    }
};

// Takes each parameter through three tests, stopping at the first that fails: is there a stored
// tensor, does its shape match what the network holds and was built with, and is it the very array
// that was stored. Problems are collected rather than thrown, so one run reports them all.
void checkParameters(const Weights& weights, const kit::nn::Module& loaded, const Expectation& e, Findings& found) {
    std::map<std::string, const kit::nn::Module*> modules;
    for (const auto& [path, module] : loaded.modules()) modules.emplace(path, module.get());
    std::map<std::string, mx::Shape> builtShapes;
    if (e.asBuilt)
        for (const auto& [path, tensor] : e.asBuilt->parameters()) builtShapes.emplace(path, tensor.shape());

    for (const auto& [path, current] : loaded.parameters()) {
        auto under = [&](const std::vector<std::string>& prefixes) {
            return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return path.starts_with(p); });
        };
        // An exempt prefix wins over `only`; with both lists empty every parameter is checked.
        if (under(e.exempt) || (!e.only.empty() && !under(e.only))) continue;

        auto name = e.checkpointName(path);
        auto stored = find(weights, name);
        if (!stored) {
            found.missing.push_back("missing " + name);
            continue;
        }
        bool transposed = e.convolutionsTransposed && stored->ndim() == 4;
        auto expected = stored->shape();
        // A kernel stored as [128, 64, 3, 3] is expected in the network as [128, 3, 3, 64], the
        // order vaeMapping gives it.
        if (transposed) expected = {expected[0], expected[2], expected[3], expected[1]};
        if (current.shape() != expected) {
            found.shapes.push_back(name + " has shape " + shapeText(stored->shape()) + ", the network holds " +
                                   shapeText(current.shape()) + " at " + path);
            continue;
        }
        // The owner is the path without its last part: "layers.0.weight" belongs to the module
        // "layers.0".
        auto owner = modules.find(path.substr(0, path.rfind('.')));
        bool quantized = owner != modules.end() && (dynamic_cast<const kit::nn::QuantizedLinear*>(owner->second) ||
                                                    dynamic_cast<const kit::nn::QuantizedEmbedding*>(owner->second));
        auto built = builtShapes.find(path);
        // Agreement with the stored shape proves little for a parameter filled outside the checked
        // update, since such a loader may adopt whatever shape the file has; hence the comparison
        // with a fresh network. Quantized layers are left out because that network is full
        // precision: at 4 bits, a row of 64 weights is packed into 8 words of 32 bits, so the
        // shapes differ rightly.
        if (!quantized && built != builtShapes.end() && built->second != current.shape()) {
            found.shapes.push_back(name + " has shape " + shapeText(stored->shape()) + ", the network needs " +
                                   shapeText(built->second) + " at " + path);
            continue;
        }
        // A parameter still holding its placeholder can have the right shape, so only the id shows
        // that the stored tensor arrived. A transposed kernel is a new array with an id of its
        // own, and for it the shape is the only test.
        if (!transposed && current.id() != stored->id()) found.missing.push_back(name + " was not applied to " + path);
    }
}

void checkPadToken(const Weights& weights, const std::string& name, const std::optional<mx::array>& held, int dim,
                   Findings& found) {
    auto stored = find(weights, name);
    if (!stored) {
        found.missing.push_back("missing " + name);
    } else if (stored->ndim() == 0 || stored->shape(-1) != dim) {
        found.shapes.push_back(name + " has shape " + shapeText(stored->shape()) + ", the network needs " +
                               shapeText({dim}));
    } else if (!held) {
        found.missing.push_back(name + " was not applied");
    }
}

/// The parameter path prefixes of the control network inside a control transformer.
const std::vector<std::string> controlNetworkPrefixes = {std::string(names::controlXEmbedders) + ".",
                                                         std::string(names::controlNoiseRefiner) + ".",
                                                         std::string(names::controlLayers) + "."};

// Serves both transformer classes: `Model` builds a second network of its own type from the same
// configuration, so the configuration decides which shapes are right, not the tensors that were
// loaded.
template <class Model>
void verifyTransformerLike(const Weights& weights, const Model& transformer, const std::vector<std::string>& exempt) {
    Model asBuilt(transformer.configuration());  // placeholders only, never evaluated
    Findings found;
    checkParameters(weights, transformer,
                    {.checkpointName = names::checkpointName, .exempt = exempt,
                     .asBuilt = &asBuilt},
                    found);
    int dim = int(transformer.configuration().dim);
    checkPadToken(weights, names::xPadToken, transformer.xPadToken, dim, found);
    checkPadToken(weights, names::capPadToken, transformer.capPadToken, dim, found);
    found.throwIfAny("transformer");
}

}  // namespace

// The numbers are the prefix lengths including the dot: "capEmbedLinear." has 15 characters, so
// "capEmbedLinear.weight" becomes "cap_embedder.1.weight".
std::string transformerCheckpointName(const std::string& path) {
    if (path.starts_with("capEmbedNorm.")) return "cap_embedder.0." + path.substr(13);
    if (path.starts_with("capEmbedLinear.")) return "cap_embedder.1." + path.substr(15);
    return path;
}

Partition partition(const Weights& weights, const kit::log::Logger*) {
    Partition parts;
    for (const auto& [name, tensor] : weights) {
        // Each substr drops exactly the prefix just tested (12, 13 and 4 characters):
        // "vae.decoder.x" goes to `vae` as "decoder.x". A name with none of the three prefixes
        // goes to `unassigned` whole.
        if (name.starts_with("transformer.")) parts.transformer.insert_or_assign(name.substr(12), tensor);
        else if (name.starts_with("text_encoder.")) parts.textEncoder.insert_or_assign(name.substr(13), tensor);
        else if (name.starts_with("vae.")) parts.vae.insert_or_assign(name.substr(4), tensor);
        else parts.unassigned.insert_or_assign(name, tensor);
    }
    return parts;
}

Weights transformerMapping(const Weights& weights) { return prefixed(weights, "transformer."); }

// The number of dimensions alone marks a convolution kernel; vectors and matrices pass unchanged.
// The transposition is lazy and yields a new array, which is why verifyVAE sets
// convolutionsTransposed.
Weights vaeMapping(const Weights& weights) {
    Weights out;
    for (const auto& [name, tensor] : weights)
        out.insert_or_assign("vae." + name, tensor.ndim() == 4 ? mx::transpose(tensor, {0, 2, 3, 1}) : tensor);
    return out;
}

Weights textEncoderMapping(const Weights& weights) {
    Weights out;
    for (const auto& [name, tensor] : weights)
        out.insert_or_assign(name.starts_with("model.") ? "text_encoder.encoder." + name.substr(6) : "text_encoder." + name,
                             tensor);
    return out;
}

std::set<std::string> tensorNames(const Weights& weights) {
    std::set<std::string> names;
    for (const auto& [name, _] : weights) names.insert(name);
    return names;
}

void applyToModule(kit::nn::Module& module, const Weights& weights, const std::string& prefix,
                   const kit::log::Logger& logger,
                   const std::function<std::string(const std::string&)>& tensorNameTransform) {
    kit::nn::Module::NamedParameters updates;
    // Paths already given a tensor. A quantized layer may list its scales as parameters, in which
    // case the second loop meets them again and must not add them twice.
    std::set<std::string> paths;
    for (const auto& [path, _] : module.parameters()) {
        auto hit = find(weights, path);
        if (!hit) {
            // For the path "layers.0.weight" and the prefix "transformer", the bare name is tried
            // first, then "transformer.layers.0.weight", or whatever the transform makes of that.
            auto full = prefix + "." + path;
            hit = find(weights, tensorNameTransform ? tensorNameTransform(full) : full);
        }
        if (hit && paths.insert(path).second) updates.emplace_back(path, *hit);
    }
    // Scales and offsets of quantized layers come along even where the module does not list them.
    const auto dotted = prefix + ".";
    // With a transform this loop runs over an empty map: the transform leads from path to stored
    // name, and there is no way back from a stored name to a path. Note that ".biases" holds the
    // offsets of quantization, not a layer's ordinary ".bias".
    for (const auto& [name, tensor] : tensorNameTransform ? Weights{} : weights) {
        auto path = name.starts_with(dotted) ? name.substr(dotted.size()) : name;
        if ((path.ends_with(".scales") || path.ends_with(".biases")) && paths.insert(path).second)
            updates.emplace_back(path, tensor);
    }
    if (updates.empty()) {
        logger.warning(prefix + " received no matching weights; skipping apply.");
        return;
    }
    // A failure ends in the log and the caller goes on. Whoever needs to know runs the matching
    // verify function afterwards.
    try {
        module.update(updates, kit::nn::UpdateCheck::shapes);
    } catch (const std::exception& e) {
        logger.error("Failed to apply weights to " + prefix + ": " + e.what());
    }
}

void applyVAE(const Weights& weights, AutoencoderKL& vae, const Manifest&, const kit::log::Logger& logger) {
    if (weights.empty()) {
        logger.warning("VAE weights empty; nothing to apply.");
        return;
    }
    applyToModule(vae, vaeMapping(weights), "vae", logger);
}

void applyTextEncoder(const Weights& weights, QwenTextEncoder& textEncoder, const Manifest& manifest,
                      const kit::log::Logger& logger) {
    if (weights.empty()) {
        logger.warning("Text encoder weights empty; nothing to apply.");
        return;
    }
    // The swap has to precede the update, which would otherwise meet packed weights of another
    // shape than the full-precision layers hold. It gets the names as the checkpoint has them,
    // before textEncoderMapping, and textEncoderTensorName leads from a layer's path to those
    // names.
    if (manifest)
        ZImageQuantizer::applyQuantization(textEncoder, *manifest, tensorNames(weights),
                                           ZImageQuantizer::textEncoderTensorName);
    applyToModule(textEncoder, textEncoderMapping(weights), "text_encoder", logger);
}

void applyTransformer(const Weights& weights, ZImageTransformer2DModel& transformer, const Manifest& manifest,
                      const kit::log::Logger& logger) {
    if (weights.empty()) {
        logger.warning("Transformer weights empty; nothing to apply.");
        return;
    }
    if (manifest)
        ZImageQuantizer::applyQuantization(transformer, *manifest, tensorNames(weights),
                                           [](const std::string& name) { return name; });
    applyToModule(transformer, transformerMapping(weights), "transformer", logger);
    // Gets the original map, not the prefixed copy made for the update, so it looks names up as
    // the checkpoint spells them. Group size and bits are both 0 when there is no manifest.
    transformer.loadStemWeights(weights, int(manifest ? manifest->groupSize : 0), int(manifest ? manifest->bits : 0));
}

// The message is built while the base class is initialised, before `problems_` is moved into its
// member; it could not be built from the argument later. With 7 problems it lists five, joined by
// "; ", and ends in "; and 2 more".
IncompleteWeightsError::IncompleteWeightsError(std::string component_, std::vector<std::string> problems_)
    : Error({}, [&] {
          std::string text = "The " + component_ + " weights do not fit the network: ";
          for (size_t i = 0; i < problems_.size() && i < 5; ++i) text += (i ? "; " : "") + problems_[i];
          if (problems_.size() > 5) text += fmt::format("; and {} more", problems_.size() - 5);
          return text;
      }()),
      component(std::move(component_)),
      problems(std::move(problems_)) {
    description_ = detail_;
}

void verifyTransformer(const Weights& weights, const ZImageTransformer2DModel& transformer) {
    verifyTransformerLike(weights, transformer, {});
}

void verifyControlTransformer(const Weights& weights, const ZImageControlTransformer2DModel& transformer) {
    // The exempt parts come from another weights map and would all count as missing in this one;
    // verifyControlnet checks them against their own.
    verifyTransformerLike(weights, transformer, controlNetworkPrefixes);
}

void verifyControlnet(const Weights& weights, const ZImageControlTransformer2DModel& transformer) {
    ZImageControlTransformer2DModel asBuilt(transformer.configuration());  // placeholders only, never evaluated
    // A control block's modulation may be stored under index 1 instead of 0.
    auto checkpointName = [&weights](const std::string& path) {
        const std::string first = ".adaLN_modulation.0.";
        auto at = path.find(first);
        // A name the map holds as it stands is used directly, so index 1 is tried only when index
        // 0 is absent.
        if (at == std::string::npos || weights.count(path)) return path;
        auto second = path.substr(0, at) + ".adaLN_modulation.1." + path.substr(at + first.size());
        // When neither index is stored, the unchanged path is returned, and the problem is then
        // reported under index 0.
        return weights.count(second) ? second : path;
    };
    Findings found;
    checkParameters(weights, transformer,
                    {.checkpointName = checkpointName, .only = controlNetworkPrefixes, .asBuilt = &asBuilt}, found);
    found.throwIfAny("control network");
}

void verifyVAE(const Weights& weights, const AutoencoderKL& vae) {
    Findings found;
    // No freshly built network is needed here: the VAE is filled only through the shape-checked
    // update, so its parameters keep the shapes they were built with.
    checkParameters(weights, vae, {.convolutionsTransposed = true}, found);
    found.throwIfAny("VAE");
}

void verifyTextEncoder(const Weights& weights, const QwenTextEncoder& textEncoder) {
    Findings found;
    // Uses the same name function as the quantization swap in applyTextEncoder, so both look for a
    // layer under one stored name. As with the VAE, the checked update is the only way in, and
    // `asBuilt` stays unset.
    checkParameters(weights, textEncoder,
                    {.checkpointName = ZImageQuantizer::textEncoderTensorName}, found);
    found.throwIfAny("text encoder");
}

}  // namespace zimage::ZImageWeightsMapping
