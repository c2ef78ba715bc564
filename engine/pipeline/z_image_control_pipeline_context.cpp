// The control context: guide, inpainting source and mask as one 33-channel
// tensor at latent resolution.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <opencv2/imgproc.hpp>

#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/util/qwen_image_io.h"

namespace zimage {

namespace {

// Turns up to three optional bitmaps into the conditioning tensor for the control network.
// buildControlContext derives one latent grid from the target size, resamples the inputs to fit
// it, encodes guide and source through the VAE and joins them with a mask channel. A null input
// leaves zeros in its channels, so the channel layout doesn't depend on which inputs are given.
// The mask acts twice: at pixel size it blanks the source before encoding, and at latent size it
// becomes a channel of its own.
constexpr int contextLatentChannels = 16;  // zeros of an absent guide or source

/// Image [1, 3, H, W] in −1 … 1 → (VAE mean − shift) · scale, [1, latentChannels, H/d, W/d].
mx::array encodeLatents(const mx::array& image, const AutoencoderKL& vae, const ZImageVAEConfig& vaeConfig) {
    // The encoder works channels last; its result is turned back so that axis 1 holds the channels
    // sliced below.
    auto channelsLast = mx::transpose(image, {0, 2, 3, 1});
    auto moments = mx::transpose((*vae.encoder)(channelsLast), {0, 3, 1, 2});  // [1, 2·latent, h, w]
    const int latent = static_cast<int>(vaeConfig.latentChannels);
    // Keeps the first half of the channels, the mean, and drops the rest: nothing is sampled, so
    // the same image gives the same latents.
    auto mean = mx::slice(moments, {0, 0, 0, 0}, {moments.shape(0), latent, moments.shape(2), moments.shape(3)});
    return mx::multiply(mx::subtract(mean, mx::array(vaeConfig.shiftFactor)), mx::array(vaeConfig.scalingFactor));
}

Bitmap requireRGBA(const Bitmap& image, const char* what) {
    auto rgba = ZImageControlPipeline::convertToRGBA(image);
    if (!rgba)
        throw ControlPipelineError::controlImageLoadFailed(std::string("Failed to convert ") + what + " to RGBA");
    return std::move(*rgba);
}

}  // namespace

// Gives nullopt for an invalid bitmap or a channel count other than 1, 3 or 4; requireRGBA turns
// that into an error.
std::optional<Bitmap> ZImageControlPipeline::convertToRGBA(const Bitmap& image) {
    if (!image.isValid() || (image.channels != 1 && image.channels != 3 && image.channels != 4)) return std::nullopt;
    if (image.channels == 4) return image;
    // Wraps the bytes without copying, which needs rows packed without padding. The const_cast
    // holds because cvtColor only reads its source.
    cv::Mat source(image.height, image.width, CV_8UC(image.channels), const_cast<uint8_t*>(image.bytes.data()));
    cv::Mat rgba;
    cv::cvtColor(source, rgba, image.channels == 1 ? cv::COLOR_GRAY2RGBA : cv::COLOR_RGB2RGBA);
    Bitmap out{.width = image.width, .height = image.height, .channels = 4, .bytes = {}};
    out.bytes.assign(rgba.datastart, rgba.dataend);
    return out;
}

mx::array ZImageControlPipeline::binaryMask(const mx::array& rgb) {
    // The threshold applies to the channel average and includes 0.5: (1, 0.5, 0) averages 0.5 and
    // gives 1, while (1, 0, 0) averages about 0.33 and gives 0.
    auto mean = mx::mean(rgb, 1, /*keepdims=*/true);
    return mx::where(mx::greater_equal(mean, mx::array(0.5f)), mx::array(1.0f), mx::array(0.0f));
}

mx::array ZImageControlPipeline::processMaskToLatent(const Bitmap& mask, int latentH, int latentW) {
    auto rgba = requireRGBA(mask, "mask");
    auto m = QwenImageIO::resizedPixelArray(rgba, latentW, latentH, true, mx::float32, ImageInterpolation::none);
    // binaryMask averages over axis 1, which is the channel axis only in a four-dimensional array.
    if (m.ndim() != 4)
        throw PipelineError::controlImageLoadFailed(
            fmt::format("Mask array has wrong dimensions: [{}]", fmt::join(m.shape(), ", ")));
    return binaryMask(m);  // [1, 1, latentH, latentW]
}

mx::array ZImageControlPipeline::buildControlContext(const Bitmap* controlImage, const Bitmap* inpaintImage,
                                                     const Bitmap* maskImage, const AutoencoderKL& vae,
                                                     const ZImageVAEConfig& vaeConfig, int64_t targetHeight,
                                                     int64_t targetWidth) {
    const int64_t d = vaeConfig.latentDivisor();
    const int latentH = static_cast<int>(std::max<int64_t>(targetHeight / d, 1));
    const int latentW = static_cast<int>(std::max<int64_t>(targetWidth / d, 1));
    // Multiplied back from the latent size, so the encoded images match the mask channel's grid.
    // With d = 8, a height of 1030 gives 128 latent rows and 1024 pixel rows.
    const int pixelH = static_cast<int>(latentH * d), pixelW = static_cast<int>(latentW * d);
    auto zeros = [&](int channels) { return mx::zeros({1, channels, latentH, latentW}, mx::float32); };

    // Guide latents; the guide is resampled in its own pixel format.
    auto guideLatents = zeros(contextLatentChannels);
    if (controlImage) {
        auto x =
            QwenImageIO::resizedPixelArray(*controlImage, pixelW, pixelH, true, mx::float32, ImageInterpolation::high);
        guideLatents = encodeLatents(QwenImageIO::normalizeForEncoder(x), vae, vaeConfig);
    }

    // The mask at pixel size: 1 where the source is regenerated.
    std::optional<mx::array> pixelMask;
    if (maskImage) {
        auto rgba = requireRGBA(*maskImage, "mask");
        pixelMask = binaryMask(
            QwenImageIO::resizedPixelArray(rgba, pixelW, pixelH, true, mx::float32, ImageInterpolation::none));
    }

    // Inpainting latents: the region to regenerate becomes 0 (mid grey) before encoding.
    auto inpaintLatents = zeros(contextLatentChannels);
    if (inpaintImage) {
        auto rgba = requireRGBA(*inpaintImage, "inpaint image");
        auto x = QwenImageIO::normalizeForEncoder(
            QwenImageIO::resizedPixelArray(rgba, pixelW, pixelH, true, mx::float32, ImageInterpolation::high));
        // The comparison inverts the mask: 0 becomes a factor of 1 and keeps the pixel, 1 becomes
        // 0. It must follow normalization, since before it 0 would not be mid grey. The single
        // mask channel broadcasts over the colour channels.
        if (pixelMask) x = mx::multiply(x, mx::astype(mx::less(*pixelMask, mx::array(0.5f)), x.dtype()));
        mx::eval(x);
        inpaintLatents = encodeLatents(x, vae, vaeConfig);
    }

    // Mask channel: 1 − the mask resampled directly at latent size.
    auto maskChannel =
        maskImage ? mx::subtract(mx::array(1.0f), processMaskToLatent(*maskImage, latentH, latentW)) : zeros(1);

    // Channels 0–15 hold the guide, 16 the mask and 17–32 the source, given a VAE with 16 latent
    // channels. In the mask channel 1 means keep and 0 regenerate, so an absent mask reads like an
    // all-white one, though the source is then encoded unblanked.
    auto context = mx::concatenate({guideLatents, maskChannel, inpaintLatents}, 1);  // [1, 33, latentH, latentW]
    return mx::expand_dims(context, 2);                                              // [1, 33, 1, latentH, latentW]
}

}  // namespace zimage
