/*
 * Reads a quantization request, filling in defaults for what is absent, and writes it back with
 * every key present.
 */
#include "engine/quantization/z_image_quantization_spec.h"

#include <nlohmann/json.hpp>

#include "engine/support/json_decoding.h"

namespace zimage {

ZImageQuantizationSpec ZImageQuantizationSpec::decode(const nlohmann::json& j) {
    json::object(j, "quantization request");
    ZImageQuantizationSpec spec;
    spec.groupSize = json::optionalInt(j, "group_size").value_or(32);
    spec.bits = json::optionalInt(j, "bits").value_or(8);
    // Looked up by hand instead of through optionalString, so a mode that is not a string, such as
    // 4, gives affine rather than an error.
    auto mode = j.find("mode");
    spec.mode = mode != j.end() && mode->is_string() ? quantizationMode(mode->get<std::string>())
                                                     : ZImageQuantizationMode::affine;
    return spec;
}

nlohmann::json ZImageQuantizationSpec::encode() const {
    return {{"group_size", groupSize}, {"bits", bits}, {"mode", rawValue(mode)}};
}

}  // namespace zimage
