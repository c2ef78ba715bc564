#pragma once
// Small helpers the gallery's widget tests share.

#include <cstdint>
#include <functional>
#include <vector>

#include <QImage>

#include "tests/app/support/png_bytes.h"

namespace quorvane::test {

/// Processes events until `done` holds; fails the test (naming `what`) after `timeoutMs`.
void waitFor(const std::function<bool()>& done, const char* what, int timeoutMs = 10'000);

}  // namespace quorvane::test
