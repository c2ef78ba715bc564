#pragma once
// The errors of finding and reading a style adapter, with their user-visible texts.

#include <exception>
#include <filesystem>
#include <string>

#include "engine/support/error.h"

namespace zimage {

class LoRAError : public Error {
public:
    enum class Kind { fileNotFound, invalidFormat, incompatibleWeights, downloadFailed, noSafetensorsFound };

    /// "LoRA file not found: <path>".
    static LoRAError fileNotFound(const std::string& path);
    /// "Invalid LoRA format: <message>".
    static LoRAError invalidFormat(const std::string& message);
    /// "Incompatible LoRA weights: <message>".
    static LoRAError incompatibleWeights(const std::string& message);
    /// "Failed to download LoRA '<id>': <the underlying error's description>".
    static LoRAError downloadFailed(const std::string& repositoryId, std::exception_ptr underlying);
    /// "No .safetensors files found in <folder>".
    static LoRAError noSafetensorsFound(const std::filesystem::path& folder);

    Kind kind() const { return kind_; }
    /// The path, message, repository id or folder the error is about.
    const std::string& subject() const { return subject_; }
    /// The error behind downloadFailed (null for the other kinds).
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    LoRAError(Kind kind, std::string subject, std::string description, std::exception_ptr underlying = nullptr);
    Kind kind_;
    std::string subject_;
    std::exception_ptr underlying_;
};

}  // namespace zimage
