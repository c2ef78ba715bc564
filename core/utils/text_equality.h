#pragma once
// Text equality as the style catalogue compares ids, categories and hashes:
// letter case matters, and canonically equivalent Unicode texts are equal.

#include <string_view>

namespace quorvane {

/// Whether two UTF-8 texts are equal after canonical (NFC) normalisation.
bool textEquals(std::string_view a, std::string_view b);

}  // namespace quorvane
