#include "engine/model/transformer/z_image_attention_utils.h"

namespace zimage::ZImageAttentionUtils {

namespace {

mx::array rotate(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    auto shape = x.shape();
    auto pairs = mx::reshape(x, {shape[0], shape[1], shape[2], shape[3] / 2, 2});  // [B, L, H, D/2, 2]
    auto a = mx::take(pairs, 0, -1);
    auto b = mx::take(pairs, 1, -1);
    auto real = mx::subtract(mx::multiply(a, cos), mx::multiply(b, sin));
    auto imaginary = mx::add(mx::multiply(a, sin), mx::multiply(b, cos));
    return mx::reshape(mx::stack({real, imaginary}, -1), shape);
}

}  // namespace

std::pair<mx::array, mx::array> applyComplexRoPEBLHD(const mx::array& query, const mx::array& key,
                                                     const mx::array& freqsCis) {
    int length = freqsCis.shape(0);
    int half = freqsCis.shape(1);
    auto cos = mx::reshape(mx::take(freqsCis, 0, -1), {1, length, 1, half});  // [1, L, 1, D/2]
    auto sin = mx::reshape(mx::take(freqsCis, 1, -1), {1, length, 1, half});
    return {rotate(query, cos, sin), rotate(key, cos, sin)};
}

}  // namespace zimage::ZImageAttentionUtils
