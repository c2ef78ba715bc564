/*
 * Checks three small building blocks: log capture, a Result that holds either a value or an error,
 * and cancellation through a stop token. Captured messages can be filtered by logger label and
 * level, and a failed Result keeps the thrown error so it can be inspected or thrown again.
 */
#include <gtest/gtest.h>

#include "kit/base/cancellation.h"
#include "kit/base/result.h"
#include "kit/log/logger.h"

namespace {

TEST(KitLog, CaptureRecordsLabelledMessagesWithLevels) {
    // The capture has to exist before the loggers write, or their messages would not be recorded.
    kit::log::LogCapture capture;
    kit::log::Logger db("quorvane.database");
    kit::log::Logger other("quorvane.other");
    db.info(fmt::format("Saved image: {}", 42));
    other.warning("elsewhere");
    db.error("Failed");
    EXPECT_EQ(capture.messages("quorvane.database"), (std::vector<std::string>{"Saved image: 42", "Failed"}));
    // An empty label matches every logger. The level is matched exactly, not as a minimum: the
    // error "Failed" is left out.
    EXPECT_EQ(capture.messages("", kit::log::Level::warning), (std::vector<std::string>{"elsewhere"}));
    EXPECT_TRUE(capture.contains("image: 42"));
}

TEST(KitBase, ResultCarriesValueOrDescription) {
    // A type of its own shows that capture keeps the concrete error: is<Missing>() and the rethrow
    // from value() would both fail if it were reduced to kit::Error.
    struct Missing : kit::Error {
        Missing() : kit::Error("Model not found: x") {}
    };
    auto ok = kit::Result<int>::capture([] { return 3; });
    auto bad = kit::Result<int>::capture([]() -> int { throw Missing(); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.errorDescription(), "Model not found: x");
    EXPECT_TRUE(bad.failure().is<Missing>());
    EXPECT_THROW(bad.value(), Missing);
}

TEST(KitBase, CancellationThrowsOnlyAfterAStopRequest) {
    std::stop_source source;
    EXPECT_NO_THROW(kit::checkCancellation(source.get_token()));
    source.request_stop();
    EXPECT_THROW(kit::checkCancellation(source.get_token()), kit::CancellationError);
}

}  // namespace
