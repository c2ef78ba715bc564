/*
 * Formats field values as short strings; an absent optional gives the shared `none` text, and
 * lists and optionals reuse the single-value functions.
 */
#include "app/features/state_text.h"

#include <fmt/format.h>

namespace quorvane::state_text {

std::string image(const SendableCGImage& image) {
    const QImage& pixels = image.image();
    if (pixels.isNull()) return "null image";
    // Copies sharing pixel data share the cache key, while equal pictures loaded separately print
    // different keys.
    return fmt::format("image #{} {}x{}", pixels.cacheKey(), pixels.width(), pixels.height());
}

std::string image(const std::optional<SendableCGImage>& value) { return value ? image(*value) : none; }

std::string images(const std::vector<SendableCGImage>& values) {
    std::string out = "[";
    // The separator precedes every item but the first: two null images give "[null image, null
    // image]".
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + image(values[i]);
    return out + "]";
}

std::string size(const std::optional<QSizeF>& value) {
    return value ? fmt::format("{}x{}", value->width(), value->height()) : none;
}

std::string path(const std::optional<std::filesystem::path>& value) {
    return value ? fmt::format("\"{}\"", value->string()) : none;
}

// `*value` matches the plain-string overload exactly, so this does not recurse.
std::string text(const std::optional<std::string>& value) { return value ? text(*value) : none; }

std::string text(const std::string& value) { return fmt::format("\"{}\"", value); }

}  // namespace quorvane::state_text
