/*
 * Runs the modal file dialog and remembers, for each dialog name, the folder of the last accepted
 * file. `runFileDialog` asks `fileDialogFolder` where to start, applies the settings that are not
 * empty, and on acceptance writes the folder that the next call will read. The folders are held in
 * memory only, so a new run starts without them.
 */
#include "app/dependencies/file_dialog.h"

#include <map>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QStandardPaths>

namespace quorvane {

namespace {

/// The folder of the file last chosen in each named dialog; main thread only.
std::map<QString, QString>& lastFolders() {
    static std::map<QString, QString> folders;
    return folders;
}

// Overrides the answers for regular files and leaves folders and other entries to Qt. The `using`
// line for `icon` keeps the base overload taking an icon kind visible, which the last fallback
// below needs.
class ExtensionIconProvider : public QFileIconProvider {
public:
    using QFileIconProvider::icon;
    using QFileIconProvider::type;

    QIcon icon(const QFileInfo& info) const override {
        if (!info.isFile()) return QFileIconProvider::icon(info);
        const QMimeType mime = byName(info);
        // Tries the type's own icon, then its generic one, then Qt's plain file icon: for "a.png"
        // that is "image-png", then "image-x-generic".
        return QIcon::fromTheme(mime.iconName(),
                                QIcon::fromTheme(mime.genericIconName(), icon(QAbstractFileIconProvider::File)));
    }

    QString type(const QFileInfo& info) const override {
        if (!info.isFile()) return QFileIconProvider::type(info);
        const QMimeType mime = byName(info);
        // The default type means the name matched nothing known. The suffix then serves as the
        // description: "a.qqq" gives "qqq File", and a name without a dot gives "File".
        if (!mime.isDefault() && !mime.comment().isEmpty()) return mime.comment();
        return info.suffix().isEmpty() ? QStringLiteral("File") : info.suffix() + QStringLiteral(" File");
    }

private:
    QMimeType byName(const QFileInfo& info) const {
        // The name alone decides, so a PNG image named "a.txt" is listed as text.
        return database_.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    }

    QMimeDatabase database_;
};

}  // namespace

QFileIconProvider& fileDialogIconProvider() {
    // Static because a dialog receives only the provider's address and does not own it.
    static ExtensionIconProvider provider;
    return provider;
}

QString fileDialogFolder(const QString& name, FileDialogSettings::FirstFolder firstFolder) {
    // A remembered folder that has since disappeared is passed over but not forgotten, so it is
    // used again if it comes back.
    if (const auto last = lastFolders().find(name); last != lastFolders().end() && QDir(last->second).exists())
        return last->second;
    if (firstFolder == FileDialogSettings::FirstFolder::pictures) {
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (!pictures.isEmpty() && QDir(pictures).exists()) return pictures;
    }
    return QDir::homePath();
}

std::optional<std::filesystem::path> runFileDialog(const FileDialogSettings& settings) {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setIconProvider(&fileDialogIconProvider());
    dialog.setAcceptMode(settings.saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(settings.saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDirectory(fileDialogFolder(settings.name, settings.firstFolder));
    if (!settings.nameFilters.isEmpty()) dialog.setNameFilters(settings.nameFilters);
    if (!settings.defaultSuffix.isEmpty()) dialog.setDefaultSuffix(settings.defaultSuffix);
    if (!settings.suggestedName.isEmpty()) dialog.selectFile(settings.suggestedName);
    if (!settings.title.isEmpty()) dialog.setWindowTitle(settings.title);
    if (!settings.acceptLabel.isEmpty()) dialog.setLabelText(QFileDialog::Accept, settings.acceptLabel);
    if (!settings.message.isEmpty()) {
        // A platform dialog has no room for a message; Qt's own takes one below its list.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // If the layout is not a grid, the message is left out and the dialog still runs.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            auto* message = new QLabel(settings.message, &dialog);
            message->setWordWrap(true);
            // `rowCount()` is one past the last row, so with rows 0 to 3 the label goes into row
            // 4, across the full width.
            grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    // Cancelling returns before the map is touched, so the earlier folder stays remembered.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    // Choosing "/a/b/c.png" stores "/a/b" under this dialog's name only.
    lastFolders()[settings.name] = QFileInfo(chosen.front()).absolutePath();
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace quorvane
