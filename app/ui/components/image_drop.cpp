#include "app/ui/components/image_drop.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <optional>

#include "app/dependencies/main_thread.h"
#include "core/utils/picture_file.h"
#include "core/utils/uuid.h"

namespace quorvane {

namespace {

/// The bytes of the first picture format the drop offers whose header an image
/// reader recognises (a full decode waits for the drop); nothing when none does.
std::optional<QByteArray> pictureBytes(const QMimeData& mime) {
    for (const QString& format : mime.formats()) {
        if (!format.startsWith(QStringLiteral("image/"))) continue;
        QByteArray bytes = mime.data(format);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        if (QImageReader(&buffer).canRead()) return bytes;
    }
    return std::nullopt;
}

/// A decodable picture object the drop carries, when it offers no picture bytes.
/// Bytes come first: from another application the picture object is those bytes
/// decoded, on the main thread, which a large picture stalls.
QImage pictureObject(const QMimeData& mime) {
    return mime.hasImage() ? qvariant_cast<QImage>(mime.imageData()) : QImage();
}

/// Whether the drop's first local address is a file to use as it is.
bool offersLocalFile(const QMimeData& mime) {
    return mime.hasUrls() && !mime.urls().isEmpty() && mime.urls().front().isLocalFile();
}

/// Decodes, encodes as PNG and writes; the file's path, or nothing when the data
/// is not a picture. A failed write still answers the path: the file then simply
/// does not read as a picture.
std::optional<std::filesystem::path> writeDroppedPicture(const QImage& decoded, const QByteArray& bytes) {
    const QImage picture = decoded.isNull() ? readPictureData(bytes).value_or(QImage()) : decoded;
    if (picture.isNull()) return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!QImageWriter(&buffer, "png").write(picture)) return std::nullopt;
    const QString path = QDir(QDir::tempPath()).filePath(QString::fromStdString(newUUIDString()) + ".png");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(png);
    return std::filesystem::path(path.toStdString());
}

}  // namespace

ImageDropKind imageDropKind(const QMimeData& mime) {
    if (offersLocalFile(mime)) return ImageDropKind::file;
    if (pictureBytes(mime) || !pictureObject(mime).isNull()) return ImageDropKind::imageData;
    return ImageDropKind::none;
}

bool handleImageDrop(const QMimeData& mime, QObject* context, std::function<void(std::filesystem::path)> deliver) {
    if (offersLocalFile(mime)) {
        deliver(std::filesystem::path(mime.urls().front().toLocalFile().toStdString()));
        return true;
    }
    // The drop's data lives only during the drop: take it now (once), work on it later.
    const std::optional<QByteArray> offered = pictureBytes(mime);
    const QByteArray bytes = offered.value_or(QByteArray());
    const QImage decoded = offered ? QImage() : pictureObject(mime);
    if (!offered && decoded.isNull()) return false;
    QPointer<QObject> receiver(context);
    QThreadPool::globalInstance()->start([decoded, bytes, receiver, deliver = std::move(deliver)] {
        const auto path = writeDroppedPicture(decoded, bytes);
        if (!path) return;
        postToMainThread([receiver, deliver, path = *path] {
            if (receiver) deliver(path);
        });
    });
    return true;
}

}  // namespace quorvane
