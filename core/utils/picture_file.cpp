#include "core/utils/picture_file.h"

#include <QImageReader>
#include <QString>

namespace quorvane {

std::optional<QImage> readPictureFile(const std::filesystem::path& url) {
    QImageReader reader(QString::fromStdString(url.string()));
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

}  // namespace quorvane
