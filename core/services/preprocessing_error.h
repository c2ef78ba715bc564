#pragma once
// The errors of guide-image preprocessing, with the texts the application shows.

#include <filesystem>
#include <string>

#include "core/error.h"

namespace quorvane {

class PreprocessingError : public Error {
public:
    enum class Kind { imageLoadFailed, filterFailed, saveFailed, noPoseDetected, renderFailed };

    /// The picture file could not be read or decoded.
    static PreprocessingError imageLoadFailed(const std::filesystem::path& url);
    /// An image filter the operation needs is not available.
    static PreprocessingError filterFailed(std::string filterName);
    static PreprocessingError saveFailed(const std::filesystem::path& url);
    /// The picture shows no person whose body pose could be found.
    static PreprocessingError noPoseDetected();
    /// A canvas, a filter output or a rendered image could not be made.
    static PreprocessingError renderFailed(std::string detail = {});

    Kind kind() const { return kind_; }

private:
    PreprocessingError(Kind kind, std::string description, std::string detail = {});

    Kind kind_;
};

}  // namespace quorvane
