// The open panels, driven through their live values: the dialog's texts, and
// what the client answers for the file the user picks.

#include <functional>
#include <optional>
#include <string>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/dependencies/open_panel_client.h"
#include "app/dependencies/style_file_open_panel_client.h"
#include "tests/app/support/off_main_thread.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

struct DialogSeen {
    std::string title;
    std::string acceptLabel;
    bool showsMessage = false;
};

/// Runs `ask` on a worker while the main thread waits for the dialog, reads it,
/// writes its picture under the build folder and picks `file` (or cancels).
std::optional<std::filesystem::path> pick(const std::function<std::optional<std::filesystem::path>()>& ask,
                                          const std::optional<std::filesystem::path>& file, const std::string& message,
                                          const std::string& screenshot, DialogSeen& seen) {
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        timer.stop();
        seen.title = dialog->windowTitle().toStdString();
        seen.acceptLabel = dialog->labelText(QFileDialog::Accept).toStdString();
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text().toStdString() == message) seen.showsMessage = true;
        }
        dialog->resize(720, 480);
        dialog->grab().save(QString::fromStdString(screenshot));
        if (file) {
            dialog->selectFile(QString::fromStdString(file->string()));
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
    });
    timer.start(10);
    return testing::callOffMainThread(ask);
}

TEST(OpenPanels, StylePanelAnswersOnlyStyleFiles) {
    testing::TempDir dir;
    testing::writeText(dir / "Pixel.SafeTensors", "weights");
    testing::writeText(dir / "notes.bin", "other");
    const std::string message = "Select a LoRA style file (.safetensors) from your computer.";
    const StyleFileOpenPanelClient panel = StyleFileOpenPanelClient::live();

    DialogSeen seen;
    EXPECT_EQ(pick(panel.selectStyleFile, dir / "Pixel.SafeTensors", message, "style_file_open_panel.png", seen),
              dir / "Pixel.SafeTensors");
    EXPECT_EQ(seen.title, "Import Style File");
    EXPECT_EQ(seen.acceptLabel, "Import");
    EXPECT_TRUE(seen.showsMessage);

    EXPECT_EQ(pick(panel.selectStyleFile, dir / "notes.bin", message, "style_file_open_panel.png", seen), std::nullopt);
    EXPECT_EQ(pick(panel.selectStyleFile, std::nullopt, message, "style_file_open_panel.png", seen), std::nullopt);
}

TEST(OpenPanels, ImagePanelAnswersTheChosenImage) {
    testing::TempDir dir;
    testing::writeText(dir / "guide.png", "png");
    const std::string message = "Select an image to use as guide";
    const OpenPanelClient panel = OpenPanelClient::live();

    DialogSeen seen;
    EXPECT_EQ(pick(panel.selectImageFile, dir / "guide.png", message, "image_open_panel.png", seen), dir / "guide.png");
    EXPECT_EQ(seen.acceptLabel, "Select");
    EXPECT_TRUE(seen.showsMessage);
    EXPECT_EQ(pick(panel.selectImageFile, std::nullopt, message, "image_open_panel.png", seen), std::nullopt);
}

}  // namespace
}  // namespace quorvane
