/*
 * Converts between 8-bit bitmaps and planar float tensors, with OpenCV doing the colour, resize
 * and codec work and MLX the arithmetic. On the way in, a bitmap is checked, premultiplied,
 * optionally resized and rearranged to channels-first floats. On the way out, a tensor is clipped,
 * scaled to bytes, evaluated and given an opaque alpha; PNG data and files are built from that
 * bitmap. OpenCV exceptions raised while decoding, resizing or encoding are rethrown as
 * QwenImageIOError. Bitmaps store red first but OpenCV's codecs work blue first, so channels are
 * swapped next to imdecode and imencode.
 */
#include "engine/util/qwen_image_io.h"

#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace zimage {

namespace {

using Case = QwenImageIOError::Case;

const char* caseName(Case kind) {
    switch (kind) {
        case Case::unsupportedPixelFormat: return "unsupportedPixelFormat";
        case Case::invalidArrayShape: return "invalidArrayShape";
        case Case::resizeFailed: return "resizeFailed";
        case Case::writeFailed: return "writeFailed";
    }
    return "unknown";
}

/// `image` as 8-bit RGBA composited over transparent black, that is with its
/// colours premultiplied by alpha (grey and RGB images are opaque).
cv::Mat premultipliedRGBA(const Bitmap& image) {
    if (!image.isValid()) throw QwenImageIOError(Case::unsupportedPixelFormat, "empty or inconsistent bitmap");
    // The Mat borrows the bitmap's bytes without copying; the const_cast only satisfies the
    // constructor, as cvtColor writes into a separate Mat.
    cv::Mat source(image.height, image.width, CV_8UC(image.channels), const_cast<uint8_t*>(image.bytes.data()));
    cv::Mat rgba;
    switch (image.channels) {
        case 1: cv::cvtColor(source, rgba, cv::COLOR_GRAY2RGBA); break;
        case 3: cv::cvtColor(source, rgba, cv::COLOR_RGB2RGBA); break;
        // Only 4 channels get here, since isValid admits just 1, 3 and 4. Each colour becomes
        // about colour × alpha / 255: red 200 at alpha 128 gives 100.
        default: cv::cvtColor(source, rgba, cv::COLOR_RGBA2mRGBA); break;
    }
    return rgba;
}

/// Planar [3, H, W] (or [1, 3, H, W]) of the colour bytes of an 8-bit RGBA
/// image, each byte / 255 in float32, then cast to `dtype`. The alpha byte is not read.
mx::array planarTensor(const cv::Mat& rgba, bool addBatchDimension, mx::Dtype dtype) {
    // The array below reads h × w × 4 bytes in one run from the first pixel, so gaps between rows
    // would shift the picture.
    CV_Assert(rgba.type() == CV_8UC4 && rgba.isContinuous());
    const int h = rgba.rows, w = rgba.cols;
    // This constructor copies the pixels, so the lazy result stays valid after `rgba` is gone.
    mx::array pixels(rgba.ptr<uint8_t>(), {h, w, 4}, mx::uint8);                      // [H, W, 4]
    auto planes = mx::transpose(mx::slice(pixels, {0, 0, 0}, {h, w, 3}), {2, 0, 1});  // [3, H, W]
    auto values = mx::divide(mx::astype(planes, mx::float32), mx::array(255.0f));
    if (addBatchDimension) values = mx::expand_dims(values, 0);
    return mx::astype(values, dtype);
}

/// OpenCV's filter for `interpolation`. High quality shrinking averages each
/// output pixel's whole area: the cubic filter reads only the four nearest
/// source pixels, so at a 4× reduction thin lines (a guide's edges) vanish.
int cvInterpolation(ImageInterpolation interpolation, cv::Size from, cv::Size to) {
    switch (interpolation) {
        case ImageInterpolation::none: return cv::INTER_NEAREST;
        case ImageInterpolation::high:
            // Both sides must shrink or stay equal for area averaging: 100×100 to 50×200 grows in
            // height and so takes the cubic filter.
            return to.width <= from.width && to.height <= from.height ? cv::INTER_AREA : cv::INTER_CUBIC;
        default: return cv::INTER_LINEAR;
    }
}

}  // namespace

// Builds a detail such as "image conversion: resizeFailed: target size below 1"; with an empty
// `detail` the text ends after the case name.
QwenImageIOError::QwenImageIOError(Case kind, std::string detail)
    : Error({}, std::string("image conversion: ") + caseName(kind) + (detail.empty() ? "" : ": " + detail)),
      kind(kind) {}

bool Bitmap::isValid() const {
    if (width < 1 || height < 1 || (channels != 1 && channels != 3 && channels != 4)) return false;
    // Dividing first avoids a product that could wrap around; the exact product then rejects
    // leftover bytes. For 2×2 RGB, 13 bytes pass the division (13 / 3 / 2 = 2) but fail against
    // 12.
    return bytes.size() / size_t(channels) / size_t(width) == size_t(height) &&
           bytes.size() == size_t(width) * size_t(height) * size_t(channels);
}

Bitmap Bitmap::decode(std::span<const uint8_t> data) {
    cv::Mat decoded;
    try {
        if (!data.empty()) {
            cv::Mat encoded(1, int(data.size()), CV_8U, const_cast<uint8_t*>(data.data()));
            // IMREAD_UNCHANGED keeps the file's alpha and bit depth, which the depth and channel
            // steps below depend on.
            decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        }
        // Empty input skips imdecode and is reported here as well. The catch below takes only
        // cv::Exception, so this error leaves unchanged.
        if (decoded.empty()) throw QwenImageIOError(Case::unsupportedPixelFormat, "not a readable image");
        // Dividing by 257 maps the 16-bit range exactly onto 8 bits (65535 → 255). Floats are
        // taken as 0 to 1, and convertTo saturates what lies outside.
        if (decoded.depth() == CV_16U)
            decoded.convertTo(decoded, CV_8U, 1.0 / 257.0);
        else if (decoded.depth() == CV_32F)
            decoded.convertTo(decoded, CV_8U, 255.0);
        else if (decoded.depth() != CV_8U)
            throw QwenImageIOError(Case::unsupportedPixelFormat, "pixel depth");
        switch (decoded.channels()) {
            case 1: break;
            case 3: cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB); break;
            case 4: cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2RGBA); break;
            default: throw QwenImageIOError(Case::unsupportedPixelFormat, "channel count");
        }
    } catch (const cv::Exception& e) {
        throw QwenImageIOError(Case::unsupportedPixelFormat, e.what());
    }
    // A continuous copy makes datastart to dataend exactly rows × columns × channels bytes, the
    // size isValid expects.
    decoded = decoded.clone();  // continuous
    Bitmap bitmap{decoded.cols, decoded.rows, decoded.channels(), {}};
    bitmap.bytes.assign(decoded.datastart, decoded.dataend);
    return bitmap;
}

namespace QwenImageIO {

mx::array array(const Bitmap& image, bool addBatchDimension, mx::Dtype dtype) {
    return planarTensor(premultipliedRGBA(image), addBatchDimension, dtype);
}

mx::array resizedPixelArray(const Bitmap& image, int width, int height, bool addBatchDimension, mx::Dtype dtype,
                            ImageInterpolation interpolation) {
    if (width < 1 || height < 1) throw QwenImageIOError(Case::resizeFailed, "target size below 1");
    auto rgba = premultipliedRGBA(image);
    cv::Mat resized;
    try {
        // Resizing works on premultiplied colours, so the hidden colour of transparent pixels does
        // not bleed into their visible neighbours.
        cv::resize(rgba, resized, cv::Size(width, height), 0, 0,
                   cvInterpolation(interpolation, rgba.size(), cv::Size(width, height)));
    } catch (const cv::Exception& e) {
        throw QwenImageIOError(Case::resizeFailed, e.what());
    }
    return planarTensor(resized, addBatchDimension, dtype);
}

mx::array normalizeForEncoder(const mx::array& x) {
    // The constants take x's own type so that the result is not promoted: 0.75 becomes 0.5 in the
    // same dtype.
    return mx::subtract(mx::multiply(x, mx::array(2, x.dtype())), mx::array(1, x.dtype()));
}

Bitmap image(const mx::array& tensor) {
    auto t = tensor;
    // Only a batch of one is unwrapped; a larger batch keeps four dimensions and is refused by the
    // next check.
    if (t.ndim() == 4 && t.shape(0) == 1) t = mx::squeeze(t, 0);
    if (t.ndim() != 3 || t.shape(0) != 3) throw QwenImageIOError(Case::invalidArrayShape);
    const int h = t.shape(1), w = t.shape(2);
    if (h < 1 || w < 1) throw QwenImageIOError(Case::unsupportedPixelFormat, "no pixels");

    // Clip, scale and truncate in the tensor's own type; NaN becomes 0 first,
    // since casting NaN to an integer is undefined.
    const auto dtype = t.dtype();
    auto finite = mx::where(mx::isnan(t), mx::array(0, dtype), t);
    auto clipped = mx::clip(finite, mx::array(0, dtype), mx::array(1, dtype));
    auto bytes = mx::astype(mx::multiply(clipped, mx::array(255, dtype)), mx::uint8);  // [3, H, W]
    auto opaque = mx::full({h, w, 1}, mx::array(255, mx::uint8));
    // The byte copy below walks memory from start to end, so the transposed pixels must lie in
    // row-major order.
    auto rgba = mx::contiguous(mx::concatenate({mx::transpose(bytes, {1, 2, 0}), opaque}, 2));  // [H, W, 4]
    // MLX arrays are lazy: the data pointer may be read only after evaluation.
    mx::eval(rgba);

    Bitmap out{w, h, 4, {}};
    const auto* data = rgba.data<uint8_t>();
    out.bytes.assign(data, data + rgba.nbytes());
    return out;
}

std::vector<uint8_t> imageData(const mx::array& tensor) {
    auto bitmap = image(tensor);
    std::vector<uint8_t> png;
    try {
        cv::Mat rgba(bitmap.height, bitmap.width, CV_8UC4, bitmap.bytes.data());
        cv::Mat bgra;
        cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
        // The encoder can fail by returning false or by throwing; both end as writeFailed.
        if (!cv::imencode(".png", bgra, png)) throw QwenImageIOError(Case::writeFailed, "PNG encoder failed");
    } catch (const cv::Exception& e) {
        throw QwenImageIOError(Case::writeFailed, e.what());
    }
    return png;
}

void saveImage(const mx::array& tensor, const std::filesystem::path& file) {
    // Encoding comes before the file is opened, so a tensor that cannot be converted leaves an
    // existing file untouched.
    auto png = imageData(tensor);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    // Closing flushes the buffer, so a late write error also sets the stream state. That state is
    // sticky, which lets the one test below cover open, write and close.
    out.close();
    if (!out) throw QwenImageIOError(Case::writeFailed, "cannot write " + file.string());
}

}  // namespace QwenImageIO

}  // namespace zimage
