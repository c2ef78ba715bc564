/*
 * Runs the event loop until a condition holds; a timeout is recorded as a failure without ending
 * the test.
 */
#include "tests/app/gallery/gallery_test_support.h"

#include <gtest/gtest.h>

#include <QTest>

namespace quorvane::test {

void waitFor(const std::function<bool()>& done, const char* what, int timeoutMs) {
    EXPECT_TRUE(QTest::qWaitFor(done, timeoutMs)) << "timed out waiting for " << what;
}

}  // namespace quorvane::test
