#pragma once
// A stored or imported record that could not be read: malformed JSON, a missing
// required key, a null or a value of the wrong type, an unknown raw value.

#include <string>

#include "core/error.h"

namespace quorvane {

class DecodingError : public Error {
public:
    /// `detail` names what was wrong and where (for the log).
    explicit DecodingError(std::string detail)
        : Error("The data couldn't be read because it isn't in the correct format.", std::move(detail)) {}
};

}  // namespace quorvane
