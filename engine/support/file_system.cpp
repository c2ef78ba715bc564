/*
 * Wraps the kit's file access so that its FileOpenError reaches callers as a FileReadError
 * carrying the path and the same reason.
 */
#include "engine/support/file_system.h"

#include "engine/support/error.h"
#include "kit/base/regular_file.h"

namespace zimage {

void requireRegularFile(const std::filesystem::path& path) {
    try {
        // Called for its check alone; the result is not kept.
        kit::openRegularFile(path);
    } catch (const kit::FileOpenError& error) {
        throw FileReadError(path.string(), error.reason);
    }
}

std::string readRegularFile(const std::filesystem::path& path) {
    try {
        return kit::readRegularFile(path);
    } catch (const kit::FileOpenError& error) {
        throw FileReadError(path.string(), error.reason);
    }
}

}  // namespace zimage
