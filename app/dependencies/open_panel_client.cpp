/*
 * Shows an image file dialog on the main thread and hands the chosen path back to the calling
 * thread. Guide and edit requests share the same dialog settings and differ only in the message.
 */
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
    // The formats depend on the image plugins Qt finds at run time, so the list is built for each
    // dialog instead of being fixed.
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    }
    return QStringLiteral("Images (") + patterns.join(' ') + QStringLiteral(")");
}

std::optional<std::filesystem::path> askForImage(OpenPanelClient::ImageUse use) {
    return runFileDialog({.name = QStringLiteral("image"),
                          .firstFolder = FileDialogSettings::FirstFolder::pictures,
                          .nameFilters = {imageFilter()},
                          .acceptLabel = QStringLiteral("Select"),
                          .message = use == OpenPanelClient::ImageUse::guide
                                         ? QStringLiteral("Select an image to use as guide")
                                         : QStringLiteral("Select an image to edit")});
}

}  // namespace

OpenPanelClient OpenPanelClient::live() {
    return {
        .selectImageFile =
            [](ImageUse use) {
                // The result type must be spelled out: with a bare lambda the call would pick the
                // void overload and lose the chosen path.
                return runOnMainThreadAndWait<std::optional<std::filesystem::path>>([use] { return askForImage(use); });
            }};
}

OpenPanelClient OpenPanelClient::test() {
    return {.selectImageFile = [](ImageUse) -> std::optional<std::filesystem::path> { return std::nullopt; }};
}

}  // namespace quorvane
