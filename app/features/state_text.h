#pragma once
// Field texts for the `operator<<` of feature states: one line per field, so a
// failing reducer test shows exactly which fields differ.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QSizeF>

#include "core/models/sendable_image.h"

namespace quorvane::state_text {

/// "(none)" for an absent value.
inline constexpr const char* none = "(none)";

/// An image by identity and size: "image #<key> 640x480"; a null image as "null image".
std::string image(const SendableCGImage& image);
std::string image(const std::optional<SendableCGImage>& image);
/// The images of a list, comma-separated; "[]" for none.
std::string images(const std::vector<SendableCGImage>& images);
/// "640x480", or "(none)".
std::string size(const std::optional<QSizeF>& size);
/// The path in quotes, or "(none)".
std::string path(const std::optional<std::filesystem::path>& path);
/// The text in quotes, or "(none)".
std::string text(const std::optional<std::string>& text);
std::string text(const std::string& text);

}  // namespace quorvane::state_text
