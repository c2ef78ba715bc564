#pragma once
// The control pipeline's errors. They carry no user-visible text of their own;
// the detail names the case (and its payload) for the log.

#include <filesystem>
#include <string>

#include "engine/support/error.h"

namespace zimage {

class ControlPipelineError : public Error {
public:
    enum class Kind {
        weightsMissing,
        controlImageNotFound,
        controlImageLoadFailed,
        notImplemented,
        tokenizerNotLoaded,
        textEncoderNotLoaded,
        transformerNotLoaded,
        vaeNotLoaded,
        outputPathRequired,
    };

    /// A control-network spec names nothing usable; `explanation` says why.
    static ControlPipelineError weightsMissing(std::string explanation) {
        return {Kind::weightsMissing, "weightsMissing: " + explanation, std::move(explanation)};
    }
    static ControlPipelineError controlImageNotFound(const std::filesystem::path& url) {
        return {Kind::controlImageNotFound, "controlImageNotFound: " + url.string(), url.string()};
    }
    /// A guide, inpainting or mask image could not be converted; `explanation` says why.
    static ControlPipelineError controlImageLoadFailed(std::string explanation) {
        return {Kind::controlImageLoadFailed, "controlImageLoadFailed: " + explanation, std::move(explanation)};
    }
    static ControlPipelineError notImplemented() { return {Kind::notImplemented, "notImplemented", {}}; }
    static ControlPipelineError tokenizerNotLoaded() { return {Kind::tokenizerNotLoaded, "tokenizerNotLoaded", {}}; }
    static ControlPipelineError textEncoderNotLoaded() {
        return {Kind::textEncoderNotLoaded, "textEncoderNotLoaded", {}};
    }
    static ControlPipelineError transformerNotLoaded() {
        return {Kind::transformerNotLoaded, "transformerNotLoaded", {}};
    }
    static ControlPipelineError vaeNotLoaded() { return {Kind::vaeNotLoaded, "vaeNotLoaded", {}}; }
    static ControlPipelineError outputPathRequired() { return {Kind::outputPathRequired, "outputPathRequired", {}}; }

    Kind kind() const { return kind_; }
    /// The case's payload: the explanation, or the missing file's path; empty for the other cases.
    const std::string& payload() const { return payload_; }

private:
    ControlPipelineError(Kind kind, std::string detail, std::string payload)
        : Error({}, std::move(detail)),
          kind_(kind),
          payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

}  // namespace zimage
