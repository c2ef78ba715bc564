/*
 * Builds the adapter errors, each factory pairing a kind with a bare subject and a full sentence
 * for the user. The sentence goes to the Error base, while the subject stays apart so that callers
 * can read it without parsing text.
 */
#include "engine/lora/lora_error.h"

namespace zimage {

LoRAError::LoRAError(Kind kind, std::string subject, std::string description, std::exception_ptr underlying)
    : Error(std::move(description)),
      kind_(kind),
      subject_(std::move(subject)),
      underlying_(std::move(underlying)) {}

LoRAError LoRAError::fileNotFound(const std::string& path) {
    return {Kind::fileNotFound, path, "LoRA file not found: " + path};
}

LoRAError LoRAError::invalidFormat(const std::string& message) {
    return {Kind::invalidFormat, message, "Invalid LoRA format: " + message};
}

LoRAError LoRAError::incompatibleWeights(const std::string& message) {
    return {Kind::incompatibleWeights, message, "Incompatible LoRA weights: " + message};
}

LoRAError LoRAError::downloadFailed(const std::string& repositoryId, std::exception_ptr underlying) {
    // The text is finished before the return statement moves the exception pointer away, since
    // describing it needs the pointer still set.
    auto text = "Failed to download LoRA '" + repositoryId + "': " + kit::describe(underlying);
    return {Kind::downloadFailed, repositoryId, std::move(text), std::move(underlying)};
}

LoRAError LoRAError::noSafetensorsFound(const std::filesystem::path& folder) {
    return {Kind::noSafetensorsFound, folder.string(), "No .safetensors files found in " + folder.string()};
}

}  // namespace zimage
