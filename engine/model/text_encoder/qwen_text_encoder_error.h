#pragma once

#include <string>

#include <fmt/format.h>

#include "engine/support/error.h"

namespace zimage {

/// Failures of the text encoder's joint text-and-image entry points. No case has
/// a user-visible description.
class QwenTextEncoderError : public Error {
public:
    enum class Case { placeholderMismatch, visionTowerUnavailable, mismatchedVisionTokenCount, bufferAllocationFailed };

    /// Batch row `row` holds a number of placeholders (`actual`, counted up to the
    /// first surplus one) other than the number of replacement vectors (`expected`).
    static QwenTextEncoderError placeholderMismatch(int row, int expected, int actual) {
        QwenTextEncoderError error(
            Case::placeholderMismatch,
            fmt::format("row {}: {} replacement vectors, {} placeholders", row, expected, actual));
        error.row = row;
        error.expected = expected;
        error.actual = actual;
        return error;
    }
    static QwenTextEncoderError visionTowerUnavailable() {
        return {Case::visionTowerUnavailable, "vision tower unavailable"};
    }
    static QwenTextEncoderError mismatchedVisionTokenCount() {
        return {Case::mismatchedVisionTokenCount, "mismatched vision token count"};
    }
    static QwenTextEncoderError bufferAllocationFailed() {
        return {Case::bufferAllocationFailed, "buffer allocation failed"};
    }

    Case kind;
    int row = 0;
    int expected = 0;
    int actual = 0;

private:
    QwenTextEncoderError(Case kind_, std::string detail) : Error({}, std::move(detail)), kind(kind_) {}
};

}  // namespace zimage
