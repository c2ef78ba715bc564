#pragma once
// The one modal file dialog behind the panel clients. Main thread only.

#include <filesystem>
#include <optional>

#include <QString>
#include <QStringList>

namespace quorvane {

struct FileDialogSettings {
    /// Saving (any new or existing file) rather than opening one existing file.
    bool saving = false;
    QStringList nameFilters{};
    /// Saving: the name field's text; the suffix added to a name typed without one.
    QString suggestedName{};
    QString defaultSuffix{};
    /// Empty keeps the dialog's own.
    QString title{};
    QString acceptLabel{};
    /// A line shown under the file list; empty shows none.
    QString message{};
};

/// Runs the dialog modally over the active window: the chosen file, or nothing
/// when the user cancelled.
std::optional<std::filesystem::path> runFileDialog(const FileDialogSettings& settings);

}  // namespace quorvane
