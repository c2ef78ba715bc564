/*
 * Decodes a picture through Qt's reader, passing a failed read on as a null image.
 */
#include "core/utils/image_file.h"

#include <QImageReader>
#include <QString>

namespace quorvane {

QImage readImageFile(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()));
    reader.setAutoTransform(false);
    return reader.read();
}

}  // namespace quorvane
