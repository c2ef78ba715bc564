#pragma once
// The root of every error that the core and the application throw.

#include "kit/base/error.h"

namespace quorvane {

class Error : public kit::Error {
public:
    using kit::Error::Error;
};

}  // namespace quorvane
