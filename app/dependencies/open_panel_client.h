#pragma once
// Asks the user for an image file (a guide image or an inpainting source). The
// panel runs modally on the main thread; the calling worker waits for the answer.

#include <filesystem>
#include <functional>
#include <optional>

namespace quorvane {

struct OpenPanelClient {
    /// What the chosen image is for; the panel's message says so.
    enum class ImageUse { guide, edit };

    /// One image file in a format Qt reads; nothing when cancelled. Never throws.
    std::function<std::optional<std::filesystem::path>(ImageUse use)> selectImageFile;

    static OpenPanelClient live();
    /// Answers nothing; shows nothing.
    static OpenPanelClient test();
};

}  // namespace quorvane
