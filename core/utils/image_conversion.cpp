#include "core/utils/image_conversion.h"

namespace quorvane {

cv::Mat matFromImage(const QImage& image) {
    if (image.isNull()) return {};
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (rgba.isNull()) return {};
    // Wrap QImage's rows (which may be padded) and copy them into a matrix of its own.
    const cv::Mat view(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                       static_cast<size_t>(rgba.bytesPerLine()));
    return view.clone();
}

QImage imageFromMat(const cv::Mat& mat) {
    if (mat.empty() || mat.depth() != CV_8U) return {};
    QImage::Format format;
    switch (mat.channels()) {
        case 1: format = QImage::Format_Grayscale8; break;
        case 3: format = QImage::Format_RGB888; break;
        case 4: format = QImage::Format_RGBA8888_Premultiplied; break;
        default: return {};
    }
    const QImage view(mat.data, mat.cols, mat.rows, static_cast<qsizetype>(mat.step[0]), format);
    return view.copy();
}

}  // namespace quorvane
