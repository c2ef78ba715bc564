#pragma once
// The errors of the generation service, with the texts the generation screen shows.

#include <string>

#include "core/error.h"

namespace quorvane {

class ZImageServiceError : public Error {
public:
    enum class Kind {
        generationFailed,
        invalidParameters,
        modelLoadFailed,
        outputFailed,
        modelNotCachedOffline,
        cancelled,
        controlNetNotCachedOffline,
        styleNotCachedOffline,
    };

    /// Any failure inside the pipeline; `reason` is the underlying error's description.
    static ZImageServiceError generationFailed(std::string reason);
    /// A broken request rule ("Prompt cannot be empty").
    static ZImageServiceError invalidParameters(std::string reason);
    static ZImageServiceError modelLoadFailed(std::string reason);
    static ZImageServiceError outputFailed(std::string reason);
    /// `modelName`: the model variant's display name.
    static ZImageServiceError modelNotCachedOffline(std::string modelName);
    static ZImageServiceError cancelled();
    static ZImageServiceError controlNetNotCachedOffline();
    /// `styleName`: the style's repository name.
    static ZImageServiceError styleNotCachedOffline(std::string styleName);

    Kind kind() const { return kind_; }
    /// The case's text payload (empty for the cases without one).
    const std::string& payload() const { return payload_; }
    /// The user-visible text (same as `description()`).
    std::string errorDescription() const { return description(); }

    bool operator==(const ZImageServiceError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    ZImageServiceError(Kind kind, std::string payload, std::string description);

    Kind kind_;
    std::string payload_;
};

}  // namespace quorvane
