#pragma once
// The errors of the local style file storage, with the texts the screens show.

#include <string>

#include "core/error.h"

namespace quorvane {

class LocalLoRAStorageError : public Error {
public:
    enum class Kind {
        directoryCreationFailed,
        fileCopyFailed,
        invalidFile,
        fileAlreadyExists,
        fileNotFound,
        deleteFailed,
        duplicateFile,
        hashComputationFailed,
    };

    // `error`: the underlying error's description.
    static LocalLoRAStorageError directoryCreationFailed(std::string error);
    static LocalLoRAStorageError fileCopyFailed(std::string error);
    static LocalLoRAStorageError invalidFile(std::string text);
    static LocalLoRAStorageError fileAlreadyExists(std::string text);
    static LocalLoRAStorageError fileNotFound(std::string text);
    static LocalLoRAStorageError deleteFailed(std::string error);
    static LocalLoRAStorageError duplicateFile(std::string existingName);
    static LocalLoRAStorageError hashComputationFailed(std::string error);

    Kind kind() const { return kind_; }
    /// The case's payload: its text, or the underlying error's description.
    const std::string& payload() const { return payload_; }

    bool operator==(const LocalLoRAStorageError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    LocalLoRAStorageError(Kind kind, std::string payload, std::string description);

    Kind kind_;
    std::string payload_;
};

}  // namespace quorvane
