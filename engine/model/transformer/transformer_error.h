#pragma once
// Errors of the diffusion transformers.

#include <string>

#include "engine/support/error.h"

namespace zimage {

/// A transformer built from a configuration it cannot work with, or asked for a
/// token layout its rotary tables cannot address. The detail names the sizes.
class TransformerError : public Error {
public:
    explicit TransformerError(std::string detail) : Error({}, std::move(detail)) {}
};

}  // namespace zimage
