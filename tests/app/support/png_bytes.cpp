/*
 * Encodes through an in-memory buffer and copies the bytes out; a null image gives an empty
 * vector.
 */
#include "tests/app/support/png_bytes.h"

#include <QBuffer>

namespace quorvane::test {

std::vector<std::uint8_t> pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

}  // namespace quorvane::test
