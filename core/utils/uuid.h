#pragma once

#include <string>

namespace quorvane {

/// A new random UUID in its canonical upper-case form (36 characters with hyphens).
std::string newUUIDString();

}  // namespace quorvane
