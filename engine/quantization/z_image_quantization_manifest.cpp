/*
 * Converts the manifest between its JSON form and the structs. Loading reads the file, checks the
 * top level and then decodes the layers one by one; the first bad key throws, so a half-filled
 * manifest is never returned. Encoding mirrors this and writes the same key names, so a key
 * renamed on one side must be renamed on the other.
 */
#include "engine/quantization/z_image_quantization_manifest.h"

#include <nlohmann/json.hpp>

#include "engine/support/json_decoding.h"

namespace zimage {

using namespace json;

namespace {
// An empty optional leaves its key out instead of writing null.
template <typename T>
void putIfPresent(nlohmann::json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}
}  // namespace

ZImageQuantizationManifest::QuantizedLayerInfo ZImageQuantizationManifest::QuantizedLayerInfo::decode(
    const nlohmann::json& j) {
    object(j, "quantized layer");
    QuantizedLayerInfo layer;
    layer.name = requiredString(j, "name");
    layer.shape = requiredIntList(j, "shape");
    layer.inDim = requiredInt(j, "in_dim");
    layer.outDim = requiredInt(j, "out_dim");
    layer.file = requiredString(j, "file");
    layer.quantFile = optionalString(j, "quant_file");
    // Stays empty when the layer has no size of its own. The manifest-wide value is not filled in
    // here, so encoding does not write a key that the source lacked.
    layer.groupSize = optionalInt(j, "group_size");
    layer.bits = optionalInt(j, "bits");
    layer.mode = optionalString(j, "mode");
    return layer;
}

nlohmann::json ZImageQuantizationManifest::QuantizedLayerInfo::encode() const {
    nlohmann::json out = {{"name", name}, {"shape", shape}, {"in_dim", inDim}, {"out_dim", outDim}, {"file", file}};
    putIfPresent(out, "quant_file", quantFile);
    putIfPresent(out, "group_size", groupSize);
    putIfPresent(out, "bits", bits);
    putIfPresent(out, "mode", mode);
    return out;
}

ZImageQuantizationManifest ZImageQuantizationManifest::decode(const nlohmann::json& j) {
    object(j, "quantization manifest");
    ZImageQuantizationManifest manifest;
    manifest.modelId = optionalString(j, "model_id");
    manifest.revision = optionalString(j, "revision");
    manifest.groupSize = requiredInt(j, "group_size");
    manifest.bits = requiredInt(j, "bits");
    manifest.mode = requiredString(j, "mode");
    // File order is kept, and an empty list gives a manifest without layers.
    for (const auto& layer : requiredArray(j, "layers")) manifest.layers.push_back(QuantizedLayerInfo::decode(layer));
    return manifest;
}

nlohmann::json ZImageQuantizationManifest::encode() const {
    // "layers" starts as an explicit empty array, so a manifest without layers still writes the
    // key, which decode requires.
    nlohmann::json out = {
        {"group_size", groupSize}, {"bits", bits}, {"mode", mode}, {"layers", nlohmann::json::array()}};
    putIfPresent(out, "model_id", modelId);
    putIfPresent(out, "revision", revision);
    for (const auto& layer : layers) out["layers"].push_back(layer.encode());
    return out;
}

ZImageQuantizationManifest ZImageQuantizationManifest::load(const std::filesystem::path& file) {
    // The bare file name prefixes decoding failures, as in "quantization.json: missing key
    // 'bits'".
    return decodeFile(file, file.filename().string(), [](const nlohmann::json& tree) { return decode(tree); });
}

}  // namespace zimage
