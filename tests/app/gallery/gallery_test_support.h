#pragma once
// Small helpers the gallery's widget tests share.

#include <cstdint>
#include <functional>
#include <vector>

#include <QImage>

namespace quorvane::test {

/// The image encoded as PNG.
std::vector<std::uint8_t> pngBytes(const QImage& image);

/// Processes events until `done` holds; fails the test (naming `what`) after `timeoutMs`.
void waitFor(const std::function<bool()>& done, const char* what, int timeoutMs = 10'000);

}  // namespace quorvane::test
