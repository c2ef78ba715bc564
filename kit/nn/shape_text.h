#pragma once

#include <string>

#include <mlx/array.h>

namespace kit::nn {

/// A shape as "[a, b, c]", for messages and logs.
inline std::string shapeText(const mlx::core::Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace kit::nn
