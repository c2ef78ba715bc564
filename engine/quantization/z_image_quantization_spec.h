#pragma once
// A request to quantize a model's weights.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "engine/quantization/z_image_quantization_mode.h"

namespace zimage {

struct ZImageQuantizationSpec {
    int64_t groupSize = 32;                                        // "group_size"
    int64_t bits = 8;                                              // "bits"
    ZImageQuantizationMode mode = ZImageQuantizationMode::affine;  // "mode"

    ZImageQuantizationSpec() = default;
    ZImageQuantizationSpec(int64_t groupSize, int64_t bits, ZImageQuantizationMode mode)
        : groupSize(groupSize),
          bits(bits),
          mode(mode) {}

    /// Every key may be missing: group size 32, 8 bits, and the mode is mxfp4
    /// only for the exact text "mxfp4", affine otherwise.
    static ZImageQuantizationSpec decode(const nlohmann::json& json);
    /// All three keys, the mode as its raw text.
    nlohmann::json encode() const;

    bool operator==(const ZImageQuantizationSpec&) const = default;
};

}  // namespace zimage
