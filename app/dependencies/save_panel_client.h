#pragma once
// Asks the user where to save data and writes it there. The panel runs modally
// on the main thread; the calling worker waits for the answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dependencies/content_type.h"

namespace quorvane {

struct SavePanelClient {
    /// Shows a save panel offering `allowedContentTypes` with `suggestedName` in its
    /// name field and writes `data` to the chosen file. Answers the file written;
    /// nothing when the user cancelled or the write failed (the failure is shown
    /// to the user in a message box). Never throws.
    std::function<std::optional<std::filesystem::path>(const std::vector<std::uint8_t>& data,
                                                       const std::string& suggestedName,
                                                       const std::vector<ContentType>& allowedContentTypes)>
        saveFile;

    /// Where to save, asked on the main thread: the chosen file, or nothing when cancelled.
    using AskLocation = std::function<std::optional<std::filesystem::path>(
        const std::string& suggestedName, const std::vector<ContentType>& allowedContentTypes)>;

    /// With Qt's save dialog.
    static SavePanelClient live();
    /// With `askLocation` in place of the dialog (tests give a fixed answer).
    static SavePanelClient live(AskLocation askLocation);
    /// Answers nothing; shows and writes nothing.
    static SavePanelClient test();
};

}  // namespace quorvane
