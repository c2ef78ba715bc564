#include "app/dependencies/open_panel_client.h"

#include <QApplication>
#include <QFileDialog>
#include <QImageReader>
#include <QString>
#include <QStringList>

#include "app/dependencies/main_thread.h"

namespace quorvane {

namespace {

/// "Images (*.png *.jpg …)" over every format Qt can read here.
QString imageFilter() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    }
    return QStringLiteral("Images (") + patterns.join(' ') + QStringLiteral(")");
}

std::optional<std::filesystem::path> askForImage() {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(imageFilter());
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    dialog.setWindowTitle(QStringLiteral("Select an image to use as guide"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace

OpenPanelClient OpenPanelClient::live() {
    return {.selectImageFile = [] {
        return runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForImage);
    }};
}

OpenPanelClient OpenPanelClient::test() {
    return {.selectImageFile = []() -> std::optional<std::filesystem::path> { return std::nullopt; }};
}

}  // namespace quorvane
