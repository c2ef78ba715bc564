#include "app/dependencies/save_panel_client.h"

#include <QApplication>
#include <QSaveFile>
#include <QMessageBox>
#include <QString>

#include "app/dependencies/file_dialog.h"
#include "app/dependencies/main_thread.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askWithSaveDialog(const std::string& suggestedName,
                                                       const std::vector<ContentType>& allowedContentTypes) {
    FileDialogSettings settings{.name = QStringLiteral("export"),
                                .firstFolder = FileDialogSettings::FirstFolder::pictures,
                                .saving = true,
                                .suggestedName = QString::fromStdString(suggestedName)};
    for (const ContentType& type : allowedContentTypes) {
        settings.nameFilters << QString::fromStdString(type.filter());
    }
    if (!allowedContentTypes.empty() && !allowedContentTypes.front().extensions.empty()) {
        settings.defaultSuffix = QString::fromStdString(allowedContentTypes.front().extensions.front());
    }
    return runFileDialog(settings);
}

/// Writes `data` to `file` in one piece, replacing what is there only once all of
/// it is written; the reason on failure.
std::optional<QString> writeFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& data) {
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly)) return out.errorString();
    const auto size = static_cast<qint64>(data.size());
    if (out.write(reinterpret_cast<const char*>(data.data()), size) != size) {
        const QString reason = out.errorString();
        out.cancelWriting();
        return reason;
    }
    // The last buffered bytes reach the file only here; commit() would not report
    // their failure (a full disk) and would put a cut-off file in place of the old one.
    if (!out.flush()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        return reason;
    }
    if (!out.commit()) return out.errorString();
    return std::nullopt;
}

}  // namespace

SavePanelClient SavePanelClient::live() { return live(askWithSaveDialog); }

SavePanelClient SavePanelClient::live(AskLocation askLocation) {
    return {.saveFile = [askLocation](const std::vector<std::uint8_t>& data, const std::string& suggestedName,
                                      const std::vector<ContentType>& allowedContentTypes) {
        return runOnMainThreadAndWait<std::optional<std::filesystem::path>>(
            [&]() -> std::optional<std::filesystem::path> {
                const auto file = askLocation(suggestedName, allowedContentTypes);
                if (!file) return std::nullopt;
                if (const auto reason = writeFile(*file, data)) {
                    // An export that silently did not happen would look like success.
                    QMessageBox::warning(QApplication::activeWindow(), QString(),
                                         QStringLiteral("Failed to save: ") + *reason);
                    return std::nullopt;
                }
                return file;
            });
    }};
}

SavePanelClient SavePanelClient::test() {
    return {.saveFile = [](const std::vector<std::uint8_t>&, const std::string&,
                           const std::vector<ContentType>&) -> std::optional<std::filesystem::path> {
        return std::nullopt;
    }};
}

}  // namespace quorvane
