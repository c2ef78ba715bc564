#pragma once
// An image that travels inside records and actions between tasks.
//
// QImage shares its pixels between copies and never changes them unless it is
// written to; the wrapper offers read access only, so copies of a wrapper share
// one image. Two wrappers are equal only when they hold the same image (the
// same shared pixels), never by comparing pixels.

#include <QImage>

namespace quorvane {

class SendableCGImage {
public:
    SendableCGImage() = default;
    explicit SendableCGImage(QImage image) : image_(std::move(image)) {}

    const QImage& image() const { return image_; }

    bool operator==(const SendableCGImage& other) const { return image_.cacheKey() == other.image_.cacheKey(); }

private:
    QImage image_;
};

/// The application's image wrapper: the same record, as images on this
/// platform are all QImage.
using SendableNSImage = SendableCGImage;

}  // namespace quorvane
