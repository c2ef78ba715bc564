#include "app/dependencies/save_panel_client.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "app/dependencies/main_thread.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askWithSaveDialog(const std::string& suggestedName,
                                                       const std::vector<ContentType>& allowedContentTypes) {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList filters;
    for (const ContentType& type : allowedContentTypes) filters << QString::fromStdString(type.filter());
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!allowedContentTypes.empty() && !allowedContentTypes.front().extensions.empty()) {
        dialog.setDefaultSuffix(QString::fromStdString(allowedContentTypes.front().extensions.front()));
    }
    dialog.selectFile(QString::fromStdString(suggestedName));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

/// Writes `data` to `file` in one piece, replacing what is there; the reason on failure.
std::optional<QString> writeFile(const std::filesystem::path& file, const std::vector<std::uint8_t>& data) {
    QFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return out.errorString();
    const auto size = static_cast<qint64>(data.size());
    if (out.write(reinterpret_cast<const char*>(data.data()), size) != size) return out.errorString();
    if (!out.flush()) return out.errorString();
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
