/*
 * Lowers only the soft limit, so the old value can be raised again, and restores it before the
 * signal handler, so SIGXFSZ stays ignored while the limit is low.
 */
#include "tests/support/file_size_limit.h"

#include <csignal>

#include <gtest/gtest.h>

namespace quorvane::testing {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previousHandler_);
}

}  // namespace quorvane::testing
