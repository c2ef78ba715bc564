// The live dependencies of the settings.

#include <system_error>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/dependencies/main_thread.h"
#include "app/features/settings/settings_feature.h"

namespace quorvane {

namespace {

std::optional<std::filesystem::path> askForImportFile() {
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("JSON files (*.json *.JSON)"));
    dialog.setWindowTitle(QStringLiteral("Select a JSON file containing LoRA entries"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Import"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

void openFolder(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::is_directory(path, error)) return;
    postToMainThread([url = QUrl::fromLocalFile(QString::fromStdString(path))] { QDesktopServices::openUrl(url); });
}

}  // namespace

SettingsFeature::Dependencies SettingsFeature::Dependencies::live() {
    Dependencies live;
    live.userDefaults = UserDefaultsClient::live();
    live.databaseService = DatabaseServiceClient::live();
    live.loraCatalogService = LoRACatalogServiceClient::live();
    live.localLoRAStorage = LocalLoRAStorageServiceClient::live();
    live.zImageService = ZImageServiceClient::live();
    live.modelUpdateService = ModelUpdateServiceClient::live();
    live.sparkleClient = SparkleClient::live();
    live.revealFolder = openFolder;
    live.chooseImportFile = [] {
        return runOnMainThreadAndWait<std::optional<std::filesystem::path>>(askForImportFile);
    };
    return live;
}

}  // namespace quorvane
