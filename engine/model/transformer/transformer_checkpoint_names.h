#pragma once
// Every checkpoint name of the diffusion transformers in one table: the module
// keys the constructors register, the names the loaders and the weight mapping
// read, and the one place where a module path and its checkpoint name differ
// (the caption embedder, stored as a two-layer sequence).

#include <string>

namespace zimage::TransformerCheckpointNames {

/// The key of the patch embedders and the final layer: patch size 2, frame patch size 1.
inline constexpr const char* patchKey = "2-1";

inline constexpr const char* timestepEmbedder = "t_embedder";
inline constexpr const char* xEmbedders = "all_x_embedder";
inline constexpr const char* finalLayers = "all_final_layer";
inline constexpr const char* controlXEmbedders = "control_all_x_embedder";
inline constexpr const char* noiseRefiner = "noise_refiner";
inline constexpr const char* contextRefiner = "context_refiner";
inline constexpr const char* layers = "layers";
inline constexpr const char* controlNoiseRefiner = "control_noise_refiner";
inline constexpr const char* controlLayers = "control_layers";

/// The caption embedder: held as two modules, stored as "cap_embedder.0" (the norm)
/// and "cap_embedder.1" (the linear layer).
inline constexpr const char* captionNormModule = "capEmbedNorm";
inline constexpr const char* captionLinearModule = "capEmbedLinear";
inline constexpr const char* captionNorm = "cap_embedder.0";
inline constexpr const char* captionLinear = "cap_embedder.1";

/// Within a final layer.
inline constexpr const char* finalLinear = "linear";
inline constexpr const char* finalNorm = "norm_final";
inline constexpr const char* finalModulation = "adaLN_modulation.1";

inline constexpr const char* xPadToken = "x_pad_token";
inline constexpr const char* capPadToken = "cap_pad_token";

/// "all_x_embedder.2-1", "all_final_layer.2-1", "control_all_x_embedder.2-1".
inline std::string xEmbedder() { return std::string(xEmbedders) + "." + patchKey; }
inline std::string finalLayer() { return std::string(finalLayers) + "." + patchKey; }
inline std::string controlXEmbedder() { return std::string(controlXEmbedders) + "." + patchKey; }

/// The checkpoint name of a parameter path of either transformer.
std::string checkpointName(const std::string& path);

}  // namespace zimage::TransformerCheckpointNames
