#pragma once
// Images as the PNG data that records hold, for tests that build them.

#include <cstdint>
#include <vector>

#include <QImage>

namespace quorvane::test {

/// The image encoded as PNG.
std::vector<std::uint8_t> pngBytes(const QImage& image);

}  // namespace quorvane::test
