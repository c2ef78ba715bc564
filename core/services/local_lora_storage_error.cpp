/*
 * Builds the storage errors: each factory pairs a kind with its raw payload and a full sentence
 * made from it, and the private constructor hands that sentence to the base class.
 */
#include "core/services/local_lora_storage_error.h"

namespace quorvane {

LocalLoRAStorageError::LocalLoRAStorageError(Kind kind, std::string payload, std::string description)
    : Error(description, description),
      kind_(kind),
      payload_(std::move(payload)) {}

// The argument is copied, not moved: the braced list is evaluated left to right, so a move would
// empty it before the sentence is built.
LocalLoRAStorageError LocalLoRAStorageError::directoryCreationFailed(std::string error) {
    return {Kind::directoryCreationFailed, error, "Failed to create LoRA directory: " + error};
}

LocalLoRAStorageError LocalLoRAStorageError::fileCopyFailed(std::string error) {
    return {Kind::fileCopyFailed, error, "Failed to copy LoRA file: " + error};
}

LocalLoRAStorageError LocalLoRAStorageError::invalidFile(std::string text) {
    return {Kind::invalidFile, text, "Invalid LoRA file: " + text};
}

LocalLoRAStorageError LocalLoRAStorageError::fileAlreadyExists(std::string text) {
    return {Kind::fileAlreadyExists, text, "File already exists: " + text};
}

LocalLoRAStorageError LocalLoRAStorageError::fileNotFound(std::string text) {
    return {Kind::fileNotFound, text, "File not found: " + text};
}

LocalLoRAStorageError LocalLoRAStorageError::deleteFailed(std::string error) {
    return {Kind::deleteFailed, error, "Failed to delete file: " + error};
}

// The payload is the bare name, so equality compares that and not the sentence.
LocalLoRAStorageError LocalLoRAStorageError::duplicateFile(std::string existingName) {
    return {Kind::duplicateFile, existingName, "This style already exists as '" + existingName + "'"};
}

// Its address is passed to `openStyleFile`, so the signature must stay one by-value string.
LocalLoRAStorageError LocalLoRAStorageError::hashComputationFailed(std::string error) {
    return {Kind::hashComputationFailed, error, "Failed to compute file hash: " + error};
}

}  // namespace quorvane
