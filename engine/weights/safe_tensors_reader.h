#pragma once
// Reads safetensors files: an 8-byte little-endian header length N, N bytes of
// JSON header, then the data area holding each tensor's bytes as one
// contiguous, row-major, little-endian run.
//
// Every range and size in the header is checked with overflow-safe arithmetic
// at construction, so a corrupt or hostile file ends in a SafeTensorsReaderError
// (or the file or JSON error), never in a read outside the file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/mlx.h>

#include "engine/support/error.h"

namespace zimage {

namespace mx = mlx::core;

class OpenFile;

/// A reader's own failures. They carry no user-visible description; `value` is
/// the file path (fileTooSmall, invalidHeaderLength, malformedHeader), the "dtype"
/// text as written (unsupportedDType) or the tensor name (every other case).
class SafeTensorsReaderError : public Error {
public:
    enum class Case {
        fileTooSmall,
        invalidHeaderLength,
        malformedHeader,
        tensorMetadataMissing,
        unsupportedDType,
        invalidOffsets,
        invalidShape,
        tensorNotFound,
    };

    /// `context`, when given, follows in the log text: the file a tensor's entry is
    /// in, and what a failed check means.
    SafeTensorsReaderError(Case kind, std::string value, std::string context = {});

    Case kind;
    std::string value;
    std::string context;
};

const char* caseName(SafeTensorsReaderError::Case kind);

/// One tensor's entry in the header.
struct SafeTensorMetadata {
    std::string name;
    mx::Dtype dtype = mx::float32;
    std::vector<int64_t> shape;  // outermost first; empty for a scalar
    int64_t dataOffset = 0;      // absolute position in the file: 8 + N + begin
    int64_t byteCount = 0;       // end − begin = elementCount × bytes per element

    /// The product of the dimensions (1 for a scalar).
    int64_t elementCount() const;
};

/// The element type of a safetensors "dtype" text (any letter case), or nothing
/// when the text names a type this reader does not support.
std::optional<mx::Dtype> safeTensorsDType(const std::string& text);

/// Raw bytes of one tensor inside a mapped file. The view keeps the mapping
/// alive: it stays valid for as long as it is held, even after the reader is gone.
class SafeTensorData {
public:
    SafeTensorData() = default;
    SafeTensorData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
        : owner_(std::move(owner)),
          bytes_(bytes) {}

    std::span<const uint8_t> bytes() const { return bytes_; }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> bytes_;
};

class SafeTensorsReader {
public:
    /// Maps the file and checks its whole header. Throws FileReadError when the
    /// file cannot be read, JSONDecodingError when the header is not JSON, and
    /// SafeTensorsReaderError for every other fault.
    explicit SafeTensorsReader(const std::filesystem::path& fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    /// The members of "__metadata__" (non-text values as their JSON text).
    const std::map<std::string, std::string>& fileMetadata() const { return fileMetadata_; }

    /// Every tensor name, in no defined order.
    std::vector<std::string> tensorNames() const;
    /// Every tensor's entry, in no defined order.
    std::vector<SafeTensorMetadata> allMetadata() const;
    std::optional<SafeTensorMetadata> metadata(const std::string& name) const;
    bool contains(const std::string& name) const;

    /// A new array with the entry's type and shape holding a copy of its bytes;
    /// it does not depend on the reader afterwards. Throws tensorNotFound.
    mx::array tensor(const std::string& name) const;
    /// An array with the entry's type and shape whose bytes are read from the file
    /// only when it is evaluated (the file is held open until then; the mapping is
    /// not). Not for two threads at once on one reader. Throws tensorNotFound.
    mx::array lazyTensor(const std::string& name) const;
    /// The entry's bytes inside the mapping, without a copy. Throws tensorNotFound.
    SafeTensorData tensorData(const std::string& name) const;
    /// Every tensor of the file; with a type given, each tensor of another type
    /// is converted to it (lazily, on the default stream).
    std::map<std::string, mx::array> loadAllTensors(std::optional<mx::Dtype> dtype = std::nullopt) const;

private:
    const SafeTensorMetadata& entry(const std::string& name) const;

    std::filesystem::path fileURL_;
    std::shared_ptr<const void> mapping_;
    std::span<const uint8_t> bytes_;
    std::unordered_map<std::string, SafeTensorMetadata> tensors_;
    std::map<std::string, std::string> fileMetadata_;
    mutable std::shared_ptr<const OpenFile> file_;  // opened by the first lazyTensor
};

}  // namespace zimage
