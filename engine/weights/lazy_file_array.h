#pragma once
// Arrays whose bytes are read from a file only when they are evaluated, as the
// tensor library's own safetensors loader makes them: a network built over such
// arrays takes no memory for its weights until it first runs (or its weights are
// evaluated), and a network dropped before that never reads them.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <mlx/mlx.h>

namespace zimage {

namespace mx = mlx::core;

/// A file held open for reading (by path; kept open while any array reads from it).
class OpenFile {
public:
    /// Throws FileReadError when the file cannot be opened.
    explicit OpenFile(const std::filesystem::path& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    /// Reads `size` bytes at `offset` into `into`; throws FileReadError when the
    /// file ends early (changed since it was checked) or cannot be read.
    void read(void* into, std::size_t size, std::uint64_t offset) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

/// An array of `shape` and `dtype` whose bytes (shape's elements × dtype's size,
/// little-endian, row-major) are read from `file` at `offset` when it is evaluated.
mx::array lazyFileArray(std::shared_ptr<const OpenFile> file, std::uint64_t offset, mx::Shape shape, mx::Dtype dtype);

}  // namespace zimage
