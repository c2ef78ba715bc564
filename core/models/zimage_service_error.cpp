/*
 * Creates the service's errors through one private constructor, with a factory for each kind that
 * supplies the payload and the finished sentence. Equality looks at kind and payload only, so
 * rewording a sentence does not change which errors are equal.
 */
#include "core/models/zimage_service_error.h"

namespace quorvane {

// Neither base argument moves `description`: the order in which the two are initialised is
// unspecified, so a move could empty the other.
ZImageServiceError::ZImageServiceError(Kind kind, std::string payload, std::string description)
    : Error(description, description),
      kind_(kind),
      payload_(std::move(payload)) {}

ZImageServiceError ZImageServiceError::generationFailed(std::string reason) {
    // Braced arguments are evaluated from left to right, so moving `reason` into the payload would
    // empty it before the sentence is joined.
    return {Kind::generationFailed, reason, "Generation failed: " + reason};
}

ZImageServiceError ZImageServiceError::invalidParameters(std::string reason) {
    return {Kind::invalidParameters, reason, "Invalid parameters: " + reason};
}

ZImageServiceError ZImageServiceError::modelLoadFailed(std::string reason) {
    return {Kind::modelLoadFailed, reason, "Model load failed: " + reason};
}

ZImageServiceError ZImageServiceError::outputFailed(std::string reason) {
    return {Kind::outputFailed, reason, "Output failed: " + reason};
}

ZImageServiceError ZImageServiceError::modelNotCachedOffline(std::string modelName) {
    return {Kind::modelNotCachedOffline, modelName,
            "Model '" + modelName +
                "' is not downloaded. Disable Offline Mode in Settings to download it, or connect to a network "
                "that allows HuggingFace access."};
}

// With no payload, any two cancellations compare equal.
ZImageServiceError ZImageServiceError::cancelled() { return {Kind::cancelled, {}, "Generation was cancelled"}; }

ZImageServiceError ZImageServiceError::controlNetNotCachedOffline() {
    return {Kind::controlNetNotCachedOffline,
            {},
            "ControlNet weights are not downloaded. Disable Offline Mode in Settings to download them, or connect "
            "to a network that allows HuggingFace access."};
}

ZImageServiceError ZImageServiceError::styleNotCachedOffline(std::string styleName) {
    return {Kind::styleNotCachedOffline, styleName,
            "Style '" + styleName +
                "' is not downloaded. Disable Offline Mode in Settings to download it, or connect to a network "
                "that allows HuggingFace access."};
}

}  // namespace quorvane
