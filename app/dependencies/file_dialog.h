#pragma once
// The one modal file dialog behind the panel clients. Main thread only.
//
// Each dialog has a name; it opens in the folder of the file last chosen in a
// dialog of that name during this run, and at first in the user's Pictures
// folder (pictures) or home folder.

#include <filesystem>
#include <optional>

#include <QFileIconProvider>
#include <QString>
#include <QStringList>

namespace quorvane {

struct FileDialogSettings {
    /// Where a dialog opens before anything was chosen in one of its name.
    enum class FirstFolder { home, pictures };

    /// Names the dialog for the folder it opens in ("image", "export", …).
    QString name{};
    FirstFolder firstFolder = FirstFolder::home;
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

/// The icon provider of the dialogs: a file's type and icon come from its name
/// alone. Qt's own reads the start of every file in the folder shown, on the
/// main thread, to guess its type: a large folder stalls the window, and a file
/// whose read never returns (on a network share that stopped answering) hangs it.
QFileIconProvider& fileDialogIconProvider();

/// Runs the dialog modally over the active window: the chosen file, or nothing
/// when the user cancelled. A chosen file's folder is where the dialogs of the
/// same name open next.
std::optional<std::filesystem::path> runFileDialog(const FileDialogSettings& settings);

/// The folder a dialog named `name` opens in: that of the file last chosen in one
/// of its name, else the user's Pictures folder (when asked for and present), else
/// the home folder.
QString fileDialogFolder(const QString& name, FileDialogSettings::FirstFolder firstFolder);

}  // namespace quorvane
