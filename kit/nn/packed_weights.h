#pragma once
// Stored weights in the layouts oneDNN's kernels read (kit/nn/matrix_product.h,
// kit/nn/convolution.h), kept in one store for products and convolutions alike.
//
// A packed form belongs to the data of the stored weight it was made from: it is
// freed the moment that data is (the layer, the network or the model dropped, or
// the layer given other weights), never kept alive by the store, and it never
// keeps the weight alive. It is made at the weight's stored size, the first time a
// kernel reads it, and only while the packed forms in all stay within
// kPackedWeightsShare of the memory that is actually available to them (what this
// process can still take, see kit/base/system_memory.h, plus what is packed
// already); past it a weight is read as stored, or converted per call.

#include <cstddef>

#include <mlx/mlx.h>

namespace kit::nn {

namespace mx = mlx::core;

class Module;

/// Share of the memory available to packed forms (available memory plus the
/// packed forms themselves) that packed forms may take in all.
inline constexpr double kPackedWeightsShare = 0.5;

/// Bytes every packed form takes now.
std::size_t packedWeightBytes();

/// Frees the packed forms of every parameter of `network` at once (a network
/// about to be dropped, or set aside while another runs). A kernel that reads one
/// of those weights later packs it again.
void releasePackedWeights(const Module& network);

}  // namespace kit::nn
