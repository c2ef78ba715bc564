/*
 * Makes MLX arrays whose contents come from a byte range of an open file. `lazyFileArray` wraps
 * the range in a primitive without inputs; when MLX evaluates the array, the primitive allocates
 * the output and `OpenFile::read` fills it, on several threads for large ranges. The primitives
 * share ownership of the OpenFile, so its descriptor closes once the last holder lets go.
 */
#include "engine/weights/lazy_file_array.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include <mlx/primitives.h>

#include "engine/support/error.h"

namespace zimage {

namespace {

/// Reads larger than this are split over threads (reads from the page cache run
/// at the speed of one core's copy each).
constexpr std::size_t parallelReadBytes = std::size_t(64) << 20;
constexpr unsigned maxReadThreads = 4;

/// The primitive of a lazy file array: no inputs; evaluating it reads the region.
class FileRegion : public mx::Primitive {
public:
    FileRegion(mx::Stream stream, std::shared_ptr<const OpenFile> file, std::uint64_t offset)
        : Primitive(stream),
          file_(std::move(file)),
          offset_(offset) {}

    const char* name() const override { return "zimage::FileRegion"; }
    bool is_equivalent(const mx::Primitive& other) const override {
        // The cast requires `other` to be a FileRegion too. Files are compared by object, so two
        // OpenFiles of one path are not equivalent.
        const auto& o = static_cast<const FileRegion&>(other);
        return file_ == o.file_ && offset_ == o.offset_;
    }
    void eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>& outputs) override {
        auto& out = outputs[0];
        out.set_data(mx::allocator::malloc(out.nbytes()));
        file_->read(out.data<char>(), out.nbytes(), offset_);
    }
    void eval_gpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
        eval_cpu(inputs, outputs);
    }

private:
    std::shared_ptr<const OpenFile> file_;
    std::uint64_t offset_;
};

}  // namespace

OpenFile::OpenFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw FileReadError(path.string(), std::strerror(errno));
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OpenFile::read(void* into, std::size_t size, std::uint64_t offset) const {
    auto readRange = [&](std::size_t begin, std::size_t end) {
        auto* target = static_cast<char*>(into);
        while (begin < end) {
            // pread takes its own offset and leaves the shared file position alone, so threads can
            // use one descriptor. It may return fewer bytes than asked; the loop fetches the rest.
            auto n = ::pread(fd_, target + begin, end - begin, off_t(offset + begin));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileReadError(path_.string(), std::strerror(errno));
            if (n == 0) throw FileReadError(path_.string(), "the file ends before the tensor it lists");
            begin += std::size_t(n);
        }
    };
    if (size < parallelReadBytes) return readRange(0, size);
    // One thread per 32 MiB, at most four: 64 MiB gives 2, 96 MiB gives 3, 128 MiB and more give
    // 4.
    const unsigned threads = std::min<unsigned>(maxReadThreads, unsigned(size / (parallelReadBytes / 2)));
    // Rounded up so that no remainder is lost; the last part is clamped to `size`.
    const std::size_t part = (size + threads - 1) / threads;
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < threads; ++t)
        readers.emplace_back([&, t] {
            // An exception leaving a thread would terminate the process. Each thread stores its
            // own in its own slot, so no lock is needed.
            try {
                readRange(std::min(size, t * part), std::min(size, (t + 1) * part));
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    // All threads must be joined before rethrowing, since they refer to locals of this call.
    for (auto& reader : readers) reader.join();
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}

mx::array lazyFileArray(std::shared_ptr<const OpenFile> file, std::uint64_t offset, mx::Shape shape,
                        mx::Dtype dtype) {
    return mx::array(std::move(shape), dtype,
                     std::make_shared<FileRegion>(mx::default_stream(mx::Device::cpu), std::move(file), offset), {});
}

}  // namespace zimage
