#include "tests/app/gallery/gallery_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTest>

namespace quorvane::test {

std::vector<std::uint8_t> pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

void waitFor(const std::function<bool()>& done, const char* what, int timeoutMs) {
    EXPECT_TRUE(QTest::qWaitFor(done, timeoutMs)) << "timed out waiting for " << what;
}

}  // namespace quorvane::test
