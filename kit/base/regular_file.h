#pragma once
// Opening files that must be regular files (weights, configurations, style files)
// without ever waiting: a named pipe's plain open waits for a writer, and a device
// such as /dev/zero reads forever. Links are followed; what they lead to must be a
// regular file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/base/error.h"

namespace kit {

/// A path that could not be opened as a regular file. `what()` names the path and the reason.
class FileOpenError : public Error {
public:
    enum class Kind {
        cannotOpen,  // missing, no permission, a dangling link or a link loop: `reason` says which
        folder,
        pipe,
        device,
        socket,
        readFailed,  // opened, then a read failed
        tooLarge,    // past what a whole read takes in
    };

    FileOpenError(Kind kind, std::filesystem::path path, std::string reason);

    Kind kind;
    std::filesystem::path path;
    std::string reason;  // "is a named pipe", "No such file or directory", …
};

/// An open file descriptor, closed with the object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

/// Opens `path` for reading when it is (or links to) a regular file. The open does
/// not block and the kind is read from the open descriptor, so a pipe, a device or a
/// socket is refused at once; the descriptor returned reads blocking as usual.
/// Throws FileOpenError.
FileDescriptor openRegularFile(const std::filesystem::path& path);

/// What `readRegularFile` takes in at most: files read whole are configurations,
/// vocabularies and lists, the largest of them a few tens of megabytes.
inline constexpr std::uintmax_t wholeReadLimit = std::uintmax_t(256) << 20;

/// The whole content of a regular file opened as `openRegularFile` does; throws
/// FileOpenError, `tooLarge` for a file of more than `limit` bytes (checked before
/// reading, and again as it is read: a file that grows meanwhile is not followed).
std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t limit = wholeReadLimit);

/// An exclusive advisory lock (flock) on a file or folder, held while the object
/// lives and released however the process ends: it marks work in progress (a
/// download's staging folder, an import's hidden copy) that a sweep of leftovers
/// must leave alone. `create` makes a missing file; a folder must exist.
class WorkLock {
public:
    explicit WorkLock(const std::filesystem::path& path, bool create = false);
    /// Whether the lock was taken: false when another holds it, or the path cannot be opened.
    bool held() const { return held_; }

private:
    FileDescriptor file_;
    bool held_ = false;
};

/// Whether a `WorkLock` (of any process) holds `path` now; nothing when it cannot
/// be opened (gone, or not to be read).
std::optional<bool> isHeldByWorkLock(const std::filesystem::path& path);

}  // namespace kit
