/*
 * Opens and reads files through POSIX calls, refusing whatever is not a regular file, and takes
 * flock locks that mark work in progress. A file is opened without blocking, judged by its
 * descriptor, and only then switched back to blocking reads; whole reads build on that and add a
 * size limit. Open and read failures are thrown as FileOpenError, while the lock functions report
 * theirs as return values or state.
 */
#include "kit/base/regular_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kit {

namespace {

using Kind = FileOpenError::Kind;

/// The kind of anything but a regular file, with the reason's text.
std::pair<Kind, const char*> irregularKind(mode_t mode) {
    if (S_ISDIR(mode)) return {Kind::folder, "is a folder"};
    if (S_ISFIFO(mode)) return {Kind::pipe, "is a named pipe"};
    if (S_ISCHR(mode) || S_ISBLK(mode)) return {Kind::device, "is a device"};
    if (S_ISSOCK(mode)) return {Kind::socket, "is a socket"};
    return {Kind::cannotOpen, "is not a regular file"};
}

}  // namespace

// The base is initialised first, so the message is built while `path` and `reason` still hold
// their text; the moves follow.
FileOpenError::FileOpenError(Kind kind, std::filesystem::path path, std::string reason)
    : Error({}, "cannot open " + path.string() + ": " + reason),
      kind(kind),
      path(std::move(path)),
      reason(std::move(reason)) {}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileDescriptor openRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK: a pipe opens at once instead of waiting for a writer.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file.get() < 0) {
        // Saved at once, because the stat below may overwrite errno.
        int error = errno;
        // A socket cannot be opened at all (ENXIO); say what it is.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            auto [kind, reason] = irregularKind(info.st_mode);
            throw FileOpenError(kind, path, reason);
        }
        throw FileOpenError(Kind::cannotOpen, path, std::strerror(error));
    }
    // Asks the descriptor rather than the path, so the answer holds for the file actually opened
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0) throw FileOpenError(Kind::cannotOpen, path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        auto [kind, reason] = irregularKind(info.st_mode);
        throw FileOpenError(kind, path, reason);
    }
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t limit) {
    auto file = openRegularFile(path);
    const auto tooLarge = [&] {
        return FileOpenError(Kind::tooLarge, path,
                             "is larger than " + std::to_string(limit >> 20) + " MB, too large to be read whole");
    };
    struct stat info {};
    // Refuses by the reported size before reading anything; the check in the loop covers a file
    // that grows afterwards.
    if (::fstat(file.get(), &info) == 0 && std::uintmax_t(info.st_size) > limit) throw tooLarge();
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        auto count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A signal interrupted the read before any data came; it is simply repeated.
            if (errno == EINTR) continue;
            throw FileOpenError(Kind::readFailed, path, std::strerror(errno));
        }
        if (count == 0) break;
        // Checked before appending, so a file of exactly `limit` bytes passes and one byte more is
        // refused.
        if (bytes.size() + std::size_t(count) > limit) throw tooLarge();
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

WorkLock::WorkLock(const std::filesystem::path& path, bool create)
    : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644)) {
    // Does not wait for another holder. The lock lasts until `file_` is closed.
    held_ = file_.get() >= 0 && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
}

std::optional<bool> isHeldByWorkLock(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    // Only EWOULDBLOCK means another holder; other flock failures read as not held. A lock
    // obtained by this probe goes away when `file` closes on return.
    return ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace kit
