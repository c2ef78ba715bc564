#include "app/dependencies/open_panel_client.h"

#include <QImageReader>
#include <QString>
#include <QStringList>

#include "app/dependencies/file_dialog.h"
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
    return runFileDialog({.name = QStringLiteral("image"),
                          .firstFolder = FileDialogSettings::FirstFolder::pictures,
                          .nameFilters = {imageFilter()},
                          .acceptLabel = QStringLiteral("Select"),
                          .message = QStringLiteral("Select an image to use as guide")});
}

}  // namespace

OpenPanelClient OpenPanelClient::live() {
    return {
        .selectImageFile = [] { return runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForImage); }};
}

OpenPanelClient OpenPanelClient::test() {
    return {.selectImageFile = []() -> std::optional<std::filesystem::path> { return std::nullopt; }};
}

}  // namespace quorvane
