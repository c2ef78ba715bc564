#pragma once
// The style catalogue's error type: a change to the catalogue that could not be
// written (`saveFailed`).

#include <string>

#include "core/error.h"

namespace quorvane {

class LoRACatalogError : public Error {
public:
    enum class Kind { saveFailed, invalidData };

    /// `error`: the underlying error's description.
    static LoRACatalogError saveFailed(std::string error) {
        return {Kind::saveFailed, "Failed to save catalog: " + error};
    }
    static LoRACatalogError invalidData() { return {Kind::invalidData, "Invalid catalog data format"}; }

    Kind kind() const { return kind_; }

private:
    LoRACatalogError(Kind kind, std::string description) : Error(description, description), kind_(kind) {}

    Kind kind_;
};

}  // namespace quorvane
