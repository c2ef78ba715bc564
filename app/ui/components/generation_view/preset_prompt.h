#pragma once
// The example prompts offered by the prompt section's "Try an example" menu: a
// fixed table compiled into the application.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

struct PresetPrompt {
    /// A new identifier made when the table is built; it only tells the entries
    /// apart and differs from run to run.
    std::string id;
    std::string category;
    std::string title;
    /// The text that replaces the whole prompt when the entry is chosen.
    std::string prompt;

    /// The 15 entries, built once on first use and kept for the life of the process.
    static const std::vector<PresetPrompt>& presets();
    /// The distinct categories in ascending code-point order (capitals first).
    static std::vector<std::string> categories();
    /// The entries of exactly this category (letter case matters), in table order.
    static std::vector<PresetPrompt> presets(std::string_view category);
};

}  // namespace quorvane
