#pragma once
// The manifest beside quantized weights: "quantization.json" at the root of a
// quantized snapshot, "controlnet_quantization.json" beside quantized
// control-network weights.
//
// A quantized linear layer with base name B is stored as B.weight (packed
// uint32 words), B.scales, B.biases (affine mode only) and B.bias when the layer
// has one; a layer counts as quantized exactly when B.scales is present.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zimage {

struct ZImageQuantizationManifest {
    /// One quantized layer.
    struct QuantizedLayerInfo {
        std::string name;                  // "name": base name of the layer's tensors
        std::vector<int64_t> shape;        // "shape": the unquantized weight's [out, in]
        int64_t inDim = 0;                 // "in_dim"
        int64_t outDim = 0;                // "out_dim"
        std::string file{};                  // "file": relative to the manifest's folder
        std::optional<std::string> quantFile{};  // "quant_file"
        std::optional<int64_t> groupSize;  // "group_size": this layer's own, when it has one
        std::optional<int64_t> bits{};       // "bits"
        std::optional<std::string> mode{};   // "mode"

        static QuantizedLayerInfo decode(const nlohmann::json& json);
        /// JSON with the keys above; absent optionals are left out.
        nlohmann::json encode() const;
        bool operator==(const QuantizedLayerInfo&) const = default;
    };

    std::optional<std::string> modelId{};   // "model_id"
    std::optional<std::string> revision{};  // "revision"
    int64_t groupSize = 0;                // "group_size": for layers without their own
    int64_t bits = 0;                     // "bits"
    std::string mode{};                     // "mode": "affine" or "mxfp4"
    std::vector<QuantizedLayerInfo> layers{};  // "layers"

    /// Unknown keys are ignored; a missing or mistyped required key is a JSONDecodingError.
    static ZImageQuantizationManifest decode(const nlohmann::json& json);
    nlohmann::json encode() const;
    /// Reads a manifest file; FileReadError or JSONDecodingError pass through.
    static ZImageQuantizationManifest load(const std::filesystem::path& file);

    bool operator==(const ZImageQuantizationManifest&) const = default;
};

}  // namespace zimage
