/*
 * Applies the same interleaved rotation, with one shared angle table, to query and key, so both
 * use the same token positions.
 */
#include "engine/model/transformer/z_image_attention_utils.h"

#include "kit/nn/fused.h"

namespace zimage::ZImageAttentionUtils {

std::pair<mx::array, mx::array> applyComplexRoPEBLHD(const mx::array& query, const mx::array& key,
                                                     const mx::array& freqsCis) {
    return {kit::nn::rotaryInterleaved(query, freqsCis), kit::nn::rotaryInterleaved(key, freqsCis)};
}

}  // namespace zimage::ZImageAttentionUtils
