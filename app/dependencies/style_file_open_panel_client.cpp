/*
 * Asks for a style file through a dialog on the main thread, then checks the extension of the
 * answer on the calling thread before handing it on.
 */
#include "app/dependencies/style_file_open_panel_client.h"

#include <QString>

#include "app/dependencies/file_dialog.h"
#include "app/dependencies/main_thread.h"
#include "core/utils/text_case.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askForStyleFile() {
    return runFileDialog({.name = QStringLiteral("styleFile"),
                          .nameFilters = {QStringLiteral("Style files (*.safetensors)")},
                          .title = QStringLiteral("Import Style File"),
                          .acceptLabel = QStringLiteral("Import"),
                          .message = QStringLiteral("Select a LoRA style file (.safetensors) from your computer.")});
}

}  // namespace

bool StyleFileOpenPanelClient::isStyleFile(const std::filesystem::path& file) {
    // The extension includes its dot and is compared without regard to case: "Ink.SafeTensors"
    // passes, "ink.safetensors.zip" has the extension ".zip" and fails, and a file named just
    // ".safetensors" has no extension and fails.
    return lowercasedASCII(file.extension().string()) == ".safetensors";
}

StyleFileOpenPanelClient StyleFileOpenPanelClient::live() {
    return {.selectStyleFile = []() -> std::optional<std::filesystem::path> {
        auto file = runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForStyleFile);
        // The dialog's name filter is not relied on. A file with another extension gives the same
        // empty answer as a cancelled dialog.
        if (!file || !isStyleFile(*file)) return std::nullopt;
        return file;
    }};
}

StyleFileOpenPanelClient StyleFileOpenPanelClient::test() {
    return {.selectStyleFile = []() -> std::optional<std::filesystem::path> { return std::nullopt; }};
}

}  // namespace quorvane
