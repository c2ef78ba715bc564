/*
 * Supplies a table of non-regular file kinds and creates any of them at a given path. The ASSERT
 * macros return from the function at the first failure, so a caller that needs the file should
 * check for a fatal failure before going on.
 */
#include "tests/support/special_files.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::testing {

const std::vector<SpecialFile>& specialFiles() {
    static const std::vector<SpecialFile> files = {
        {"named pipe", SpecialFile::Kind::pipe},
        {"link to /dev/zero", SpecialFile::Kind::device},
        {"socket", SpecialFile::Kind::socket},
    };
    return files;
}

void makeSpecialFile(const SpecialFile& file, const std::filesystem::path& path) {
    switch (file.kind) {
        case SpecialFile::Kind::pipe:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case SpecialFile::Kind::device: std::filesystem::create_symlink("/dev/zero", path); break;
        case SpecialFile::Kind::socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Strictly less, to leave room for the terminating zero: strncpy copies at most one
            // byte less than the array, and address{} has already zeroed the last one.
            ASSERT_LT(path.string().size(), sizeof address.sun_path) << "path too long for a socket";
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            // Saved at once, because close() may overwrite errno before the message is made.
            int error = errno;
            ::close(fd);  // the socket's file stays until it is removed
            ASSERT_EQ(bound, 0) << std::strerror(error);
            break;
        }
    }
}

}  // namespace quorvane::testing
