#include "core/services/guide_filters.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quorvane::guide_filters {

namespace {

/// Gradient magnitude with 3×3 Sobel kernels times `scale`: a sharp step of
/// height d gives 4·d·scale. Beyond the border the nearest pixel repeats, so the
/// frame of the picture is not taken for an edge.
cv::Mat gradientMagnitude(const cv::Mat& grey, double scale) {
    cv::Mat dx, dy, magnitude;
    cv::Sobel(grey, dx, CV_32F, 1, 0, 3, scale, 0, cv::BORDER_REPLICATE);
    cv::Sobel(grey, dy, CV_32F, 0, 1, 3, scale, 0, cv::BORDER_REPLICATE);
    cv::magnitude(dx, dy, magnitude);
    return magnitude;
}

cv::Mat clamped(const cv::Mat& grey) {
    cv::Mat result;
    cv::min(cv::max(grey, 0.0), 1.0, result);
    return result;
}

}  // namespace

cv::Mat photoEffectMono(const cv::Mat& rgba) {
    // Stands in for the monochrome photo effect: a plain desaturation to luma
    // (ITU-R BT.601 weights), without the effect's slight tone curve.
    cv::Mat grey8, grey;
    cv::cvtColor(rgba, grey8, cv::COLOR_RGBA2GRAY);
    grey8.convertTo(grey, CV_32F, 1.0 / 255.0);
    return grey;
}

cv::Mat edges(const cv::Mat& grey, double intensity) {
    // Stands in for the edges filter: the gradient magnitude, normalised so that
    // a sharp black-to-white step gives 1, times the intensity and clamped;
    // bright where the picture changes, black elsewhere.
    return clamped(gradientMagnitude(grey, 0.25) * intensity);
}

cv::Mat colorInvert(const cv::Mat& grey) {
    // Stands in for colour inversion.
    return 1.0 - grey;
}

int gaussianBlurMargin(double radius) { return static_cast<int>(std::ceil(3.0 * radius)); }

cv::Mat gaussianBlur(const cv::Mat& grey, double radius) {
    // Stands in for the Gaussian blur filter, whose radius is the standard
    // deviation and whose output reaches three deviations beyond the input on
    // every side. The picture is widened by that margin first (repeating its
    // edge pixels rather than fading into black, which would draw a frame), so
    // the result keeps the blur's wider extent.
    const int margin = gaussianBlurMargin(radius);
    cv::Mat widened, blurred;
    cv::copyMakeBorder(grey, widened, margin, margin, margin, margin, cv::BORDER_REPLICATE);
    cv::GaussianBlur(widened, blurred, cv::Size(), radius, radius, cv::BORDER_REPLICATE);
    return blurred;
}

cv::Mat lineOverlay(const cv::Mat& grey, const LineOverlaySettings& settings) {
    // Stands in for the line-overlay filter, in its three stages:
    // 1. Noise reduction: changes against the local mean smaller than the noise
    //    level count as noise and are smoothed away; larger ones are edges and
    //    are sharpened by the sharpness.
    cv::Mat mean;
    cv::GaussianBlur(grey, mean, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
    const cv::Mat difference = grey - mean;
    const cv::Mat isNoise = cv::abs(difference) < settings.noiseLevel;
    cv::Mat denoised = grey + difference * settings.sharpness;
    mean.copyTo(denoised, isNoise);
    // 2. Edge detection with the edge intensity: the plain (unnormalised) Sobel
    //    magnitude, so that the soft edges left by a blur still reach the
    //    threshold as lines.
    const cv::Mat edgeStrength = gradientMagnitude(clamped(denoised), 1.0) * settings.edgeIntensity;
    // 3. Edges above the threshold become lines, whose opacity rises with the
    //    contrast (a low contrast gives soft, anti-aliased lines).
    return clamped((edgeStrength - settings.threshold) * settings.contrast);
}

cv::Mat linesOverWhite(const cv::Mat& lineAlpha) { return 1.0 - lineAlpha; }

cv::Mat toGrey8(const cv::Mat& grey) {
    cv::Mat result;
    grey.convertTo(result, CV_8U, 255.0);  // saturating and rounding
    return result;
}

}  // namespace quorvane::guide_filters
