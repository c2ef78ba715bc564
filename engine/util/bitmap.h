#pragma once
// The engine's own image type: what the platform's bitmap images are to the
// image conversion of QwenImageIO.

#include <cstdint>
#include <span>
#include <vector>

namespace zimage {

/// An 8-bit image: `height` rows from the top of the picture down, each row
/// exactly `width` × `channels` bytes, no padding. `channels` is 1 (grey),
/// 3 (red, green, blue) or 4 (red, green, blue, alpha); alpha is straight (not
/// premultiplied), as image files store it.
struct Bitmap {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<uint8_t> bytes;

    /// Whether the fields describe a non-empty image whose bytes match its size.
    bool isValid() const;

    /// Decodes image file data (PNG, JPEG, …) into 8-bit grey, RGB or RGBA;
    /// deeper images are scaled to 8 bits. Throws QwenImageIOError
    /// (unsupportedPixelFormat) when the data is not a readable image.
    static Bitmap decode(std::span<const uint8_t> data);

    bool operator==(const Bitmap&) const = default;
};

}  // namespace zimage
