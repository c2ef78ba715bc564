#pragma once
// Paths that are not regular files, for tests of code that must refuse them
// without waiting: a named pipe (its plain open waits for a writer), a link to an
// endless device, a socket.

#include <filesystem>
#include <vector>

namespace quorvane::testing {

struct SpecialFile {
    const char* name;  // "named pipe", "link to /dev/zero", "socket"
    enum class Kind { pipe, device, socket } kind;
};

/// One of each kind, for a table of cases.
const std::vector<SpecialFile>& specialFiles();

/// Makes `file` at `path` (its folder must exist); fails the test when it cannot.
void makeSpecialFile(const SpecialFile& file, const std::filesystem::path& path);

}  // namespace quorvane::testing
