#include "core/utils/picture_file.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QString>

#include "kit/base/regular_file.h"

namespace quorvane {

namespace {

/// Qt decodes no picture whose pixels take more than 128 MB, so a photo of 48
/// megapixels would not read at all. Pictures are fitted to at most 2048 pixels
/// once read; up to 1 GiB of pixels (about 250 megapixels at 32 bits) is read.
constexpr int kPictureAllocationLimitMB = 1024;

std::optional<QImage> readPicture(QImageReader& reader) {
    QImageReader::setAllocationLimit(kPictureAllocationLimitMB);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

}  // namespace

// Opened as a regular file first: a named pipe chosen as a picture would keep the
// read waiting for a writer forever, and a device never ends.
std::optional<QImage> readPictureFile(const std::filesystem::path& url) {
    kit::FileDescriptor descriptor;
    try {
        descriptor = kit::openRegularFile(url);
    } catch (const kit::FileOpenError&) {
        return std::nullopt;
    }
    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
    QImageReader reader(&file);
    return readPicture(reader);
}

std::optional<QImage> readPictureData(QByteArray data) {
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readPicture(reader);
}

}  // namespace quorvane
