#include "app/dependencies/style_file_open_panel_client.h"

#include <QApplication>
#include <QFileDialog>
#include <QString>
#include <QStringList>

#include "app/dependencies/main_thread.h"
#include "core/utils/text_case.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askForStyleFile() {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("Style files (*.safetensors *.SAFETENSORS)"));
    dialog.setWindowTitle(QStringLiteral("Import Style File"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Import"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace

bool StyleFileOpenPanelClient::isStyleFile(const std::filesystem::path& file) {
    return lowercasedASCII(file.extension().string()) == ".safetensors";
}

StyleFileOpenPanelClient StyleFileOpenPanelClient::live() {
    return {.selectStyleFile = []() -> std::optional<std::filesystem::path> {
        auto file = runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForStyleFile);
        if (!file || !isStyleFile(*file)) return std::nullopt;
        return file;
    }};
}

StyleFileOpenPanelClient StyleFileOpenPanelClient::test() {
    return {.selectStyleFile = []() -> std::optional<std::filesystem::path> { return std::nullopt; }};
}

}  // namespace quorvane
