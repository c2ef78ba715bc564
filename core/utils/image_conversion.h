#pragma once
// Moving pixels between Qt's QImage (what records and views hold), OpenCV's
// cv::Mat (what the image filters of guide-image preprocessing work on) and the
// engine's Bitmap (what the pipeline takes).

#include <QImage>
#include <opencv2/core.hpp>

#include "engine/util/bitmap.h"

namespace quorvane {

/// A copy of the image's pixels as 8-bit RGBA with premultiplied alpha, [H, W, 4]
/// (CV_8UC4): transparent areas read as black. A null image gives an empty matrix.
cv::Mat matFromImage(const QImage& image);

/// An image holding a copy of `mat`'s pixels: CV_8UC1 gives 8-bit grey, CV_8UC3
/// RGB, CV_8UC4 RGBA with premultiplied alpha. Any other type or an empty matrix
/// gives a null image.
QImage imageFromMat(const cv::Mat& mat);

/// A copy of the image's pixels as the engine's 8-bit RGBA bitmap with straight
/// alpha. A null image gives an empty (invalid) bitmap.
zimage::Bitmap bitmapFromImage(const QImage& image);

}  // namespace quorvane
