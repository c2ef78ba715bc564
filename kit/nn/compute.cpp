#include "kit/nn/compute.h"

namespace kit::nn {

bool onCpu() { return mx::default_device() == mx::Device::cpu; }

namespace {
mx::Dtype resultType(const mx::array& a, const mx::array& b) { return mx::promote_types(a.dtype(), b.dtype()); }

mx::array toF32(const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); }
}  // namespace

mx::array linearProduct(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias) {
    if (!onCpu()) {
        auto wt = mx::transpose(w);
        return bias ? mx::addmm(*bias, x, wt) : mx::matmul(x, wt);
    }
    auto outType = resultType(x, w);
    if (bias) outType = mx::promote_types(outType, bias->dtype());
    // Fold the leading dims into one so the BLAS sees a single large GEMM.
    auto shape = x.shape();
    int in = shape.back();
    auto x2 = mx::reshape(toF32(x), {-1, in});
    auto wt = mx::transpose(toF32(w));
    auto y = bias ? mx::addmm(toF32(*bias), x2, wt) : mx::matmul(x2, wt);
    shape.back() = w.shape(0);
    return mx::astype(mx::reshape(y, shape), outType);
}

mx::array matmul(const mx::array& a, const mx::array& b) {
    if (!onCpu()) return mx::matmul(a, b);
    return mx::astype(mx::matmul(toF32(a), toF32(b)), resultType(a, b));
}

mx::array quantizedLinearProduct(const mx::array& x, const mx::array& w, const mx::array& scales,
                                 const std::optional<mx::array>& biases, int groupSize, int bits,
                                 const std::string& mode, const std::optional<mx::array>& bias) {
    if (!onCpu()) {
        auto y = mx::quantized_matmul(x, w, scales, biases, true, groupSize, bits, mode);
        return bias ? mx::add(y, *bias) : y;
    }
    auto outType = mx::promote_types(x.dtype(), scales.dtype());
    if (mode == "mxfp4") outType = x.dtype();
    // Just-in-time dequantization of this one layer into float32.
    auto dense = mx::dequantize(w, scales, biases, groupSize, bits, mode, std::nullopt, mx::float32);
    return mx::astype(linearProduct(toF32(x), dense, bias ? std::optional(toF32(*bias)) : std::nullopt), outType);
}

mx::array conv2d(const mx::array& x, const mx::array& w, const std::optional<mx::array>& bias,
                 std::pair<int, int> stride, std::pair<int, int> padding) {
    if (!onCpu()) {
        auto y = mx::conv2d(x, w, stride, padding);
        return bias ? mx::add(y, *bias) : y;
    }
    auto outType = resultType(x, w);
    auto y = mx::conv2d(toF32(x), toF32(w), stride, padding);
    if (bias) y = mx::add(y, toF32(*bias));
    return mx::astype(y, outType);
}

}  // namespace kit::nn
