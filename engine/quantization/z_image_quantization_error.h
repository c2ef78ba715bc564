/*
 * Each failure comes from a named factory that pairs a Case with a finished message. The
 * constructor is private, so new errors start in one of these factories, and a catcher can branch
 * on `kind` without parsing the text.
 */
#pragma once
// Failures of the offline quantizer; the description is what callers show.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/support/error.h"

namespace zimage {

class ZImageQuantizationError : public Error {
public:
    enum class Case {
        noSafetensorsFound,
        invalidGroupSize,
        invalidBits,
        quantizationFailed,
        outputDirectoryCreationFailed
    };

    static ZImageQuantizationError noSafetensorsFound(const std::filesystem::path& folder) {
        return {Case::noSafetensorsFound, "No safetensors files found in " + folder.string()};
    }
    static ZImageQuantizationError invalidGroupSize(int64_t groupSize) {
        // The sizes in this message are plain text, not built from supportedGroupSizes in
        // z_image_quantizer.h; a change to that set needs the same change here.
        return {Case::invalidGroupSize,
                "Invalid group size: " + std::to_string(groupSize) + ". Supported sizes: 32, 64, 128"};
    }
    static ZImageQuantizationError invalidBits(int64_t bits) {
        return {Case::invalidBits, "Invalid bits: " + std::to_string(bits) + ". Supported values: 4, 8"};
    }
    static ZImageQuantizationError quantizationFailed(const std::string& reason) {
        return {Case::quantizationFailed, "Quantization failed: " + reason};
    }
    static ZImageQuantizationError outputDirectoryCreationFailed(const std::filesystem::path& folder) {
        return {Case::outputDirectoryCreationFailed, "Failed to create output directory: " + folder.string()};
    }

    Case kind;

private:
    // Must stay non-explicit, since the factories return braced lists that convert through it. The
    // text goes to both base arguments, where FileReadError leaves the first one empty.
    ZImageQuantizationError(Case kind, std::string description) : Error(description, description), kind(kind) {}
};

}  // namespace zimage
