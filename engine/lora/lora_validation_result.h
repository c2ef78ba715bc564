#pragma once
// What a stand-alone check of an adapter file found.

#include <optional>
#include <string>
#include <vector>

namespace zimage {

struct LoRAValidationResult {
    bool isValid = false;
    /// The largest rank seen.
    int rank = 0;
    /// The base names of the down matrices, in the order met.
    std::vector<std::string> targetLayers;
    /// Estimated memory of the adapter in whole MiB.
    int estimatedMemoryMB = 0;
    std::optional<std::string> errorMessage;

    static LoRAValidationResult invalid(std::string message) {
        LoRAValidationResult result;
        result.errorMessage = std::move(message);
        return result;
    }

    bool operator==(const LoRAValidationResult&) const = default;
};

}  // namespace zimage
