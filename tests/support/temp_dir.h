#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

/// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quorvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

/// Writes text to a file, creating its folders.
void writeText(const std::filesystem::path& path, const std::string& text);
/// A file's bytes (empty when it cannot be read).
std::string readText(const std::filesystem::path& path);

}  // namespace quorvane::testing
