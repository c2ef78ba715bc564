/*
 * Reads and replaces whole files, turning system failures into errors that carry the path. A save
 * runs in a fixed order: fill a hidden sibling, copy the old permissions, flush, close, rename
 * over the target, flush the folder. Until the rename succeeds the target is untouched, so every
 * earlier failure only has to remove the sibling.
 */
#include "core/utils/file_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "kit/base/regular_file.h"

namespace quorvane {

namespace {

// The code arrives as an argument because later calls, such as the close and unlink during
// cleanup, may overwrite errno.
[[noreturn]] void fail(const char* action, const std::filesystem::path& path, int error) {
    auto text = std::string("Couldn't ") + action + " \"" + path.string() + "\": " + std::strerror(error);
    throw Error(text, text);
}

// Closes a descriptor when it goes out of scope (an error path never leaks it).
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string readFileBytes(const std::filesystem::path& path) {
    try {
        // Only a FileOpenError is reworded here; any other exception passes through unchanged.
        return kit::readRegularFile(path);
    } catch (const kit::FileOpenError& error) {
        auto text = "Couldn't read \"" + path.string() + "\": " + error.reason;
        throw Error(text, text);
    }
}

std::filesystem::path temporarySibling(const std::filesystem::path& path, std::string_view suffix) {
    // Staying in the same folder keeps both names on one file system, which rename needs. With
    // ".saving", "/d/a.png" gives "/d/.a.png.saving".
    return path.parent_path() / ("." + path.filename().string() + std::string(suffix));
}

std::filesystem::path savingFile(const std::filesystem::path& path) { return temporarySibling(path, ".saving"); }

void syncFile(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail("flush", path, errno);
    if (::fsync(file.fd) != 0) fail("flush", path, errno);
}

void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("replace", to, errno);
    // The rename itself lives in the folder: flushed, it survives a power cut too.
    auto folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);  // best effort: some file systems refuse it
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    auto temporary = savingFile(path);
    // O_TRUNC: the leftover of a save cut short is simply overwritten.
    Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) fail("write", path, errno);
    auto abandon = [&](const char* action, int error) {
        ::close(file.fd);
        // Cleared before the throw, or the destructor would close the same number a second time.
        file.fd = -1;
        ::unlink(temporary.c_str());
        fail(action, path, error);
    };
    struct stat existing {};
    // The mask drops the file type bits: mode 0100600 becomes 0600. A target that doesn't exist
    // yet leaves the mode given at creation.
    if (::stat(path.c_str(), &existing) == 0) ::fchmod(file.fd, existing.st_mode & 07777);
    while (!bytes.empty()) {
        auto count = ::write(file.fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            abandon("write", errno);
        }
        // A write may take only part: after 4 of 10 bytes, the next round offers the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    // Must come before the rename, or a power cut could leave the new name on incomplete content.
    if (::fsync(file.fd) != 0) abandon("flush", errno);
    int fd = file.fd;
    // Ownership leaves the guard first, since a failed close may already have released the number.
    file.fd = -1;
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("write", path, error);
    }
    try {
        renameDurably(temporary, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string uniqueFilename(const std::filesystem::path& folder, const std::string& baseName,
                           const std::string& extension) {
    std::error_code error;
    auto name = baseName + "." + extension;
    // Links aren't followed, so even a dangling one counts as taken. With "a.png" and "a-1.png"
    // present, the result is "a-2.png".
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(folder / name, error)); ++n)
        name = baseName + "-" + std::to_string(n) + "." + extension;
    return name;
}

}  // namespace quorvane
