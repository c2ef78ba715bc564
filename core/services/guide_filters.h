#pragma once
// The image filters that the guide modes are made of, in OpenCV. Each stands in
// for one filter of a photo-effects library (monochrome effect, edges, colour
// inversion, Gaussian blur, line overlay) and is written to do what that filter
// does; the comment on each says how.
//
// Grey images are single-channel float matrices (CV_32F) with values 0…1.

#include <opencv2/core.hpp>

namespace quorvane::guide_filters {

/// Monochrome photo effect: RGBA 8-bit pixels (premultiplied) to grey, [H, W].
cv::Mat photoEffectMono(const cv::Mat& rgba);

/// Edges: the gradient magnitude of `grey` times `intensity`, clamped to 0…1;
/// bright edges on black, same size.
cv::Mat edges(const cv::Mat& grey, double intensity);

/// Colour inversion: 1 − value.
cv::Mat colorInvert(const cv::Mat& grey);

/// Gaussian blur with standard deviation `radius`. The result is larger than the
/// input by the blur's reach on every side, as a blur's output extent is.
cv::Mat gaussianBlur(const cv::Mat& grey, double radius);

/// The pixels a Gaussian blur of `radius` adds on each side of its input.
int gaussianBlurMargin(double radius);

/// Settings of the line overlay.
struct LineOverlaySettings {
    double noiseLevel;
    double sharpness;
    double edgeIntensity;
    double threshold;
    double contrast;
};

/// Line overlay: a sketch of the edges as black lines on transparency. Returns
/// the lines' opacity (0 transparent … 1 solid black line), same size.
cv::Mat lineOverlay(const cv::Mat& grey, const LineOverlaySettings& settings);

/// Black lines of opacity `lineAlpha` drawn over a white page: 1 − alpha.
cv::Mat linesOverWhite(const cv::Mat& lineAlpha);

/// A grey matrix as 8-bit grey (CV_8UC1), rounded and clamped.
cv::Mat toGrey8(const cv::Mat& grey);

}  // namespace quorvane::guide_filters
