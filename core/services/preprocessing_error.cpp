/*
 * Builds the errors of image preprocessing. The constructor is private, so callers go through the
 * named factories, each pairing a kind with a short description and, where there is more to tell,
 * a detail; both texts go to the Error base.
 */
#include "core/services/preprocessing_error.h"

namespace quorvane {

PreprocessingError::PreprocessingError(Kind kind, std::string description, std::string detail)
    : Error(std::move(description), std::move(detail)),
      kind_(kind) {}

PreprocessingError PreprocessingError::imageLoadFailed(const std::filesystem::path& url) {
    // For /tmp/in/cat.png the description names only cat.png, while the detail carries the whole
    // path.
    return {Kind::imageLoadFailed, "Failed to load image: " + url.filename().string(), url.string()};
}

PreprocessingError PreprocessingError::filterFailed(std::string filterName) {
    return {Kind::filterFailed, "Filter not available: " + filterName};
}

PreprocessingError PreprocessingError::saveFailed(const std::filesystem::path& url) {
    return {Kind::saveFailed, "Failed to save image: " + url.filename().string(), url.string()};
}

PreprocessingError PreprocessingError::noPoseDetected() {
    return {Kind::noPoseDetected, "No human pose detected in image"};
}

PreprocessingError PreprocessingError::renderFailed(std::string detail) {
    return {Kind::renderFailed, "Failed to render processed image", std::move(detail)};
}

}  // namespace quorvane
