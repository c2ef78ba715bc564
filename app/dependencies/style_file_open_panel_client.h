#pragma once
// Asks the user for a style adapter file (".safetensors"). The panel runs
// modally on the main thread; the calling worker waits for the answer.

#include <filesystem>
#include <functional>
#include <optional>

namespace quorvane {

struct StyleFileOpenPanelClient {
    /// One ".safetensors" file (extension in any letter case); nothing when
    /// cancelled or when another kind of file was chosen. Never throws.
    std::function<std::optional<std::filesystem::path>()> selectStyleFile;

    /// Whether `file` has the style-file extension "safetensors", in any letter case.
    static bool isStyleFile(const std::filesystem::path& file);

    static StyleFileOpenPanelClient live();
    /// Answers nothing; shows nothing.
    static StyleFileOpenPanelClient test();
};

}  // namespace quorvane
