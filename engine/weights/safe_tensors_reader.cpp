/*
 * Maps a safetensors file, checks its JSON header once, and hands out tensors as views, copies or
 * deferred reads. The constructor decodes the header length, parses the header and puts each
 * tensor entry through the checks before it joins the table. The access methods look names up in
 * that table and use the offsets without checking them again, so nothing may enter it unchecked.
 * Views share ownership of the mapping, copies own their memory, and deferred arrays go through a
 * separately opened file.
 */
#include "engine/weights/safe_tensors_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/support/json_decoding.h"
#include "engine/weights/lazy_file_array.h"
#include "kit/base/strict_json.h"

namespace zimage {

namespace {

using Case = SafeTensorsReaderError::Case;

/// A read-only private mapping of a whole file (no mapping for an empty file).
struct MappedFile {
    const uint8_t* data = nullptr;
    size_t size = 0;

    explicit MappedFile(const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw FileReadError(path.string(), std::strerror(errno));
        struct stat info {};
        // A folder can be opened read-only, so it is turned away here by its type and not by the
        // open call.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            int error = errno;
            ::close(fd);
            throw FileReadError(path.string(), S_ISDIR(info.st_mode) ? "is a folder" : std::strerror(error));
        }
        size = size_t(info.st_size);
        // mmap refuses a length of zero, so an empty file keeps a null pointer and the reader's
        // constructor reports it as too small.
        if (size > 0) {
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            // Saved before close, which may overwrite errno. The descriptor can go at once, since
            // a mapping outlives the descriptor it was made from.
            int error = errno;
            ::close(fd);
            if (mapped == MAP_FAILED) throw FileReadError(path.string(), std::strerror(error));
            data = static_cast<const uint8_t*>(mapped);
        } else {
            ::close(fd);
        }
    }
    ~MappedFile() {
        if (data) ::munmap(const_cast<uint8_t*>(data), size);
    }
    // A copy would unmap the same range a second time in its destructor.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
};

/// Bounds no real checkpoint comes near (a large shard's header holds a few thousand
/// entries in a few hundred kilobytes), so a hostile header cannot take the parse's
/// time and memory: the header's length, and its top-level entries.
constexpr uint64_t maxHeaderLength = 100'000'000;
constexpr uint64_t maxHeaderEntries = 1'000'000;

/// Checks the header's nesting depth and counts its top-level entries in one pass
/// over the text, then parses it once: time linear in its length whatever its shape.
nlohmann::json parseHeader(const uint8_t* begin, size_t length, const std::filesystem::path& path) {
    if (length > maxHeaderLength) throw SafeTensorsReaderError(Case::invalidHeaderLength, path.string());
    auto text = reinterpret_cast<const char*>(begin);
    const auto nesting = kit::json::scanNesting(std::string_view(text, length));
    if (nesting.deeperThanAllowed) throw JSONDecodingError("invalid JSON: header nested too deeply");
    if (nesting.topLevelMembers > maxHeaderEntries) throw SafeTensorsReaderError(Case::malformedHeader, path.string());
    try {
        return nlohmann::json::parse(text, text + length);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodingError(std::string("invalid JSON: ") + e.what());
    }
}

/// A dimension or offset: a whole JSON number, or a text holding a decimal
/// integer with an optional sign.
std::optional<int64_t> headerInteger(const nlohmann::json& value) {
    if (value.is_number()) return json::asInteger(value);
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a leading minus but not a plus, so one plus is skipped by hand: "+12" gives
    // 12, while "+" and "++12" give nothing.
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return std::nullopt;
    int64_t result = 0;
    auto [end, error] = std::from_chars(first, last, result);
    // Requiring the parse to end at the last character rejects "12a" and "1.5"; a number too large
    // for 64 bits sets the error.
    if (error != std::errc() || end != last) return std::nullopt;
    return result;
}

// Text comes back without its JSON quotes, while other values are dumped, so true becomes "true".
std::string describe(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Turns one header entry into checked metadata: type, shape, offsets, then their agreement with
// each other and with the file size. It needs dataStart to be no greater than fileSize, which the
// constructor's header length check ensures.
SafeTensorMetadata checkedEntry(const std::string& name, const nlohmann::json& value, uint64_t dataStart,
                                uint64_t fileSize) {
    auto fail = [&](Case kind) { return SafeTensorsReaderError(kind, name); };

    auto dtypeMember = value.is_object() ? value.find("dtype") : value.end();
    if (!value.is_object() || value.empty() || dtypeMember == value.end() || !dtypeMember->is_string())
        throw fail(Case::tensorMetadataMissing);
    const auto& dtypeText = dtypeMember->get_ref<const std::string&>();
    auto dtype = safeTensorsDType(dtypeText);
    if (!dtype) throw SafeTensorsReaderError(Case::unsupportedDType, dtypeText);

    auto shapeMember = value.find("shape");
    if (shapeMember == value.end() || !shapeMember->is_array()) throw fail(Case::tensorMetadataMissing);
    std::vector<int64_t> shape;
    for (const auto& dim : *shapeMember) {
        auto d = headerInteger(dim);
        if (!d) throw fail(Case::invalidShape);
        shape.push_back(*d);
    }

    auto offsets = value.find("data_offsets");
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2) throw fail(Case::tensorMetadataMissing);
    auto begin = headerInteger((*offsets)[0]);
    auto end = begin ? headerInteger((*offsets)[1]) : std::nullopt;
    if (!begin || !end) throw fail(Case::invalidOffsets);
    if (*begin < 0 || *end < *begin) throw fail(Case::invalidOffsets);

    // Both offsets are now non-negative, so end − begin cannot overflow.
    int64_t byteCount = *end - *begin;
    // Starts from the element size and multiplies in each dimension: F32 with shape [2, 3] needs 4
    // × 2 × 3 = 24 bytes, so offsets [16, 40] match. An empty shape leaves the size of one
    // element, and a shape such as [0, 3] needs an empty range. Without the overflow test, a
    // wrapped product could equal a small byte count and let a huge shape through.
    int64_t expected = int64_t(mx::size_of(*dtype));
    for (int64_t d : shape) {
        if (d < 0 || __builtin_mul_overflow(expected, d, &expected)) throw fail(Case::invalidShape);
    }
    if (expected != byteCount) throw fail(Case::invalidShape);

    // dataStart ≤ fileSize, so comparing against the room left cannot overflow.
    if (uint64_t(*end) > fileSize - dataStart)
        throw SafeTensorsReaderError(Case::invalidOffsets, name,
                                     "- the file ends before this tensor's data: it is cut short, as by an "
                                     "incomplete download");
    // Header offsets count from the data area, the stored one from the start of the file. With a
    // 100-byte header, dataStart is 108 and a begin of 16 is stored as 124.
    return SafeTensorMetadata{name, *dtype, std::move(shape), int64_t(dataStart + uint64_t(*begin)), byteCount};
}

}  // namespace

// The base class is initialized before the members, so the log text is built while `value` and
// `context` still hold their contents; the moves come after.
SafeTensorsReaderError::SafeTensorsReaderError(Case kind, std::string value, std::string context)
    : Error({}, std::string("safetensors: ") + caseName(kind) + " (" + value + ")" +
                    (context.empty() ? std::string() : " " + context)),
      kind(kind),
      value(std::move(value)),
      context(std::move(context)) {}

const char* caseName(SafeTensorsReaderError::Case kind) {
    switch (kind) {
        case Case::fileTooSmall: return "fileTooSmall";
        case Case::invalidHeaderLength: return "invalidHeaderLength";
        case Case::malformedHeader: return "malformedHeader";
        case Case::tensorMetadataMissing: return "tensorMetadataMissing";
        case Case::unsupportedDType: return "unsupportedDType";
        case Case::invalidOffsets: return "invalidOffsets";
        case Case::invalidShape: return "invalidShape";
        case Case::tensorNotFound: return "tensorNotFound";
    }
    return "unknown";
}

// For entries the reader accepted this product cannot overflow: the same dimensions were
// multiplied in the same order, starting from the element size, under an overflow check.
int64_t SafeTensorMetadata::elementCount() const {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

std::optional<mx::Dtype> safeTensorsDType(const std::string& text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    static const std::pair<const char*, mx::Dtype> table[] = {
        {"F32", mx::float32}, {"F16", mx::float16}, {"F64", mx::float64}, {"BF16", mx::bfloat16}, {"I64", mx::int64},
        {"I32", mx::int32},   {"I16", mx::int16},   {"I8", mx::int8},     {"U64", mx::uint64},    {"U32", mx::uint32},
        {"U16", mx::uint16},  {"U8", mx::uint8},    {"BOOL", mx::bool_},
    };
    for (const auto& [name, dtype] : table) {
        if (upper == name) return dtype;
    }
    return std::nullopt;
}

SafeTensorsReader::SafeTensorsReader(const std::filesystem::path& fileURL) : fileURL_(fileURL) {
    auto mapped = std::make_shared<const MappedFile>(fileURL);
    const uint64_t fileSize = mapped->size;
    if (fileSize < 8) throw SafeTensorsReaderError(Case::fileTooSmall, fileURL.string());

    uint64_t headerLength = 0;
    // Runs from the last byte to the first, so the first ends up lowest: bytes 02 01 followed by
    // six zeros give 0x0102, or 258.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | mapped->data[i];
    // Subtracting 8 from the file size, which is at least 8 by now, avoids the wraparound that
    // adding 8 to a length near the 64-bit maximum would cause.
    if (headerLength > fileSize - 8) throw SafeTensorsReaderError(Case::invalidHeaderLength, fileURL.string());
    const uint64_t dataStart = 8 + headerLength;

    auto header = parseHeader(mapped->data + 8, size_t(headerLength), fileURL);
    if (!header.is_object()) throw SafeTensorsReaderError(Case::malformedHeader, fileURL.string());

    for (const auto& [key, value] : header.items()) {
        // This key describes the file and is not a tensor, so it stays out of the table. A value
        // that is not an object is passed over without an error.
        if (key == "__metadata__") {
            if (value.is_object()) {
                for (const auto& [metaKey, metaValue] : value.items()) fileMetadata_[metaKey] = describe(metaValue);
            }
            continue;
        }
        try {
            tensors_.emplace(key, checkedEntry(key, value, dataStart, fileSize));
        } catch (const SafeTensorsReaderError& e) {
            // An entry's failure names its tensor; the file is named here.
            throw SafeTensorsReaderError(e.kind, e.value,
                                         "in " + fileURL.string() + (e.context.empty() ? "" : " " + e.context));
        }
    }

    // Must come before the move below, which leaves `mapped` empty. The span owns nothing;
    // `mapping_` keeps its bytes alive.
    bytes_ = std::span<const uint8_t>(mapped->data, mapped->size);
    mapping_ = std::move(mapped);
}

std::vector<std::string> SafeTensorsReader::tensorNames() const {
    std::vector<std::string> names;
    names.reserve(tensors_.size());
    for (const auto& [name, _] : tensors_) names.push_back(name);
    return names;
}

std::vector<SafeTensorMetadata> SafeTensorsReader::allMetadata() const {
    std::vector<SafeTensorMetadata> all;
    all.reserve(tensors_.size());
    for (const auto& [_, meta] : tensors_) all.push_back(meta);
    return all;
}

std::optional<SafeTensorMetadata> SafeTensorsReader::metadata(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return std::nullopt;
    return it->second;
}

bool SafeTensorsReader::contains(const std::string& name) const { return tensors_.count(name) > 0; }

const SafeTensorMetadata& SafeTensorsReader::entry(const std::string& name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) throw SafeTensorsReaderError(Case::tensorNotFound, name);
    return it->second;
}

// The range lies inside the mapping because the constructor checked it against the file size. A
// tensor without bytes gives an empty view.
SafeTensorData SafeTensorsReader::tensorData(const std::string& name) const {
    const auto& meta = entry(name);
    return SafeTensorData(mapping_, bytes_.subspan(size_t(meta.dataOffset), size_t(meta.byteCount)));
}

namespace {

/// The entry's shape as the tensor library holds it (32-bit dimensions).
mx::Shape arrayShape(const SafeTensorMetadata& meta) {
    mx::Shape shape;
    for (int64_t d : meta.shape) {
        // The constructor accepts 64-bit dimensions, so a size such as 3,000,000,000 fails here,
        // when an array is asked for, while the metadata and raw bytes stay reachable.
        if (d > std::numeric_limits<mx::ShapeElem>::max()) throw SafeTensorsReaderError(Case::invalidShape, meta.name);
        shape.push_back(mx::ShapeElem(d));
    }
    return shape;
}

}  // namespace

mx::array SafeTensorsReader::tensor(const std::string& name) const {
    const auto& meta = entry(name);
    auto shape = arrayShape(meta);
    if (meta.byteCount == 0) return mx::zeros(shape, meta.dtype);
    auto data = mx::allocator::malloc(size_t(meta.byteCount));
    std::memcpy(data.buffer().raw_ptr(), bytes_.data() + meta.dataOffset, size_t(meta.byteCount));
    return mx::array(std::move(data), std::move(shape), meta.dtype);
}

mx::array SafeTensorsReader::lazyTensor(const std::string& name) const {
    const auto& meta = entry(name);
    auto shape = arrayShape(meta);
    if (meta.byteCount == 0) return mx::zeros(shape, meta.dtype);
    // Opened on first need and then shared by later deferred tensors. The assignment takes no
    // lock, which is why two threads must not call this at once on one reader.
    if (!file_) file_ = std::make_shared<const OpenFile>(fileURL_);
    return lazyFileArray(file_, uint64_t(meta.dataOffset), std::move(shape), meta.dtype);
}

std::map<std::string, mx::array> SafeTensorsReader::loadAllTensors(std::optional<mx::Dtype> dtype) const {
    std::map<std::string, mx::array> all;
    for (const auto& [name, _] : tensors_) {
        auto loaded = tensor(name);
        // Integer and boolean tensors are converted too, not just floating-point ones; a tensor
        // already of the wanted type is kept as loaded.
        if (dtype && loaded.dtype() != *dtype) loaded = mx::astype(loaded, *dtype);
        all.emplace(name, std::move(loaded));
    }
    return all;
}

}  // namespace zimage
