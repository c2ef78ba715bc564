#pragma once
// A full disk, stood in for by a file size limit: while the object lives, writes
// past the limit fail (EFBIG) instead of raising SIGXFSZ, which is ignored.

#include <sys/resource.h>

namespace quorvane::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace quorvane::testing
