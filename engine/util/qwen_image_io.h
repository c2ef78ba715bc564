#pragma once
// Conversions between bitmaps, image tensors and PNG data.
//
// Image tensors are planar RGB, channels first: [3, H, W] or [1, 3, H, W],
// rows from the top of the picture, values 0 to 1.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <mlx/mlx.h>

#include "engine/support/error.h"
#include "engine/util/bitmap.h"

namespace zimage {

namespace mx = mlx::core;

/// Image conversion failures; no user-visible description.
class QwenImageIOError : public Error {
public:
    enum class Case { unsupportedPixelFormat, invalidArrayShape, resizeFailed, writeFailed };

    explicit QwenImageIOError(Case kind, std::string detail = {});
    Case kind;
};

/// Resampling quality of `resizedPixelArray`.
enum class ImageInterpolation { defaultQuality, none, low, medium, high };

namespace QwenImageIO {

/// [3, H, W] (or [1, 3, H, W] with `addBatchDimension`) of `image` composited
/// over transparent black: colours are premultiplied by alpha, so a transparent
/// pixel reads as black. Values are byte / 255, computed in float32 and cast to
/// `dtype`. Throws unsupportedPixelFormat for an empty or inconsistent bitmap.
mx::array array(const Bitmap& image, bool addBatchDimension, mx::Dtype dtype);

/// The same for `image` stretched (aspect ratio not kept) to width × height.
/// Throws resizeFailed for a size below 1, else the errors of `array`.
mx::array resizedPixelArray(const Bitmap& image, int width, int height, bool addBatchDimension, mx::Dtype dtype,
                            ImageInterpolation interpolation);

/// x × 2 − 1: 0…1 to the VAE encoder's −1…1, same shape and type.
mx::array normalizeForEncoder(const mx::array& x);

/// An opaque RGBA bitmap of a [3, H, W] or [1, 3, H, W] tensor: values are
/// clipped to 0…1 (NaN reads as 0), scaled by 255 and truncated to bytes
/// (0.999 → 254, only 1.0 gives 255). Evaluates the tensor. Throws
/// invalidArrayShape, or unsupportedPixelFormat for a picture without pixels.
Bitmap image(const mx::array& tensor);

/// The PNG file data (8-bit RGBA, alpha 255) of an image tensor; throws the
/// errors of `image`, or writeFailed.
std::vector<uint8_t> imageData(const mx::array& tensor);

/// Writes the PNG of an image tensor to `file`, replacing it; throws the errors
/// of `image`, or writeFailed.
void saveImage(const mx::array& tensor, const std::filesystem::path& file);

}  // namespace QwenImageIO

}  // namespace zimage
