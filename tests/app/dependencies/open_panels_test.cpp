// The open panels, driven through their live values: the dialog's texts, the
// folder it opens in, and what the client answers for the file the user picks.

#include <functional>
#include <optional>
#include <string>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/dependencies/file_dialog.h"
#include "app/dependencies/open_panel_client.h"
#include "app/dependencies/style_file_open_panel_client.h"
#include "tests/app/support/off_main_thread.h"
#include "tests/app/support/screenshot.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

// What pick read from the dialog before answering it. Tests may pass the same object to several
// picks.
struct DialogSeen {
    std::string title;
    std::string acceptLabel;
    // pick sets this to true but never back to false, so a check of it needs an object that no
    // earlier pick has filled.
    bool showsMessage = false;
    /// The folder the dialog opened in, as a canonical path.
    QString folder;
    // Not owned, and compared by address alone.
    const QAbstractFileIconProvider* iconProvider = nullptr;
};

// Resolves symbolic links, so a temporary folder reached through a link still compares equal to
// the dialog's folder.
QString canonicalFolder(const std::filesystem::path& folder) {
    return QFileInfo(QString::fromStdString(folder.string())).canonicalFilePath();
}

/// Runs `ask` on a worker while the main thread waits for the dialog, reads it,
/// writes its picture under the build folder and picks `file` (or cancels).
std::optional<std::filesystem::path> pick(const std::function<std::optional<std::filesystem::path>()>& ask,
                                          const std::optional<std::filesystem::path>& file, const std::string& message,
                                          const std::string& screenshot, DialogSeen& seen) {
    // The timer belongs to the main thread and keeps ticking while the dialog runs its own event
    // loop, which is how the open dialog can be reached.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog isn't up yet; the next tick looks again.
        if (dialog == nullptr) return;
        // Stopped before the dialog is touched, so a further tick can't handle it twice.
        timer.stop();
        seen.title = dialog->windowTitle().toStdString();
        seen.acceptLabel = dialog->labelText(QFileDialog::Accept).toStdString();
        // Read before selectFile, which can move the dialog to the chosen file's folder and hide
        // where it opened.
        seen.folder = QFileInfo(dialog->directory().absolutePath()).canonicalFilePath();
        seen.iconProvider = dialog->iconProvider();
        // The message has no accessor of its own here, so it is looked for among the dialog's
        // labels by its exact text.
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text().toStdString() == message) seen.showsMessage = true;
        }
        dialog->resize(720, 480);
        dialog->grab().save(test::screenshotPath("dialogs", QString::fromStdString(screenshot)));
        if (file) {
            dialog->selectFile(QString::fromStdString(file->string()));
            // QFileDialog declares accept() protected, while QDialog has it public. The call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();
        } else {
            dialog->reject();
        }
    });
    // Has to run before the panel is asked, since the call below returns only after the dialog has
    // been answered.
    timer.start(10);
    return testing::callOffMainThread(ask);
}

TEST(OpenPanels, StylePanelAnswersOnlyStyleFiles) {
    testing::TempDir dir;
    // The mixed case shows that the panel ignores case in the extension, as isStyleFile does.
    testing::writeText(dir / "Pixel.SafeTensors", "weights");
    testing::writeText(dir / "notes.bin", "other");
    const std::string message = "Select a LoRA style file (.safetensors) from your computer.";
    const StyleFileOpenPanelClient panel = StyleFileOpenPanelClient::live();

    DialogSeen seen;
    EXPECT_EQ(pick(panel.selectStyleFile, dir / "Pixel.SafeTensors", message, "style_file_open_panel", seen),
              dir / "Pixel.SafeTensors");
    // Comparing addresses proves that the dialog uses the shared provider, whose behaviour the
    // next test checks.
    EXPECT_EQ(seen.iconProvider, &fileDialogIconProvider());
    EXPECT_EQ(seen.title, "Import Style File");
    EXPECT_EQ(seen.acceptLabel, "Import");
    EXPECT_TRUE(seen.showsMessage);

    // A file of another type gives the same answer as a cancelled dialog, so callers have one
    // empty case to handle.
    EXPECT_EQ(pick(panel.selectStyleFile, dir / "notes.bin", message, "style_file_open_panel", seen), std::nullopt);
    EXPECT_EQ(pick(panel.selectStyleFile, std::nullopt, message, "style_file_open_panel", seen), std::nullopt);
}

// The dialogs tell a file's type by its name: reading every file of a folder to
// guess it stalls the window on a large folder, and hangs it on a file whose read
// never returns.
TEST(OpenPanels, TheDialogsTellAFilesTypeByItsNameAlone) {
    testing::TempDir dir;
    // The length is given because the bytes contain zeros; without it the string would end after
    // the first eight.
    const std::string pngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    testing::writeText(dir / "picture.dat", pngBytes);
    // The reverse of the file above: the name says PNG but the content is plain text, so the two
    // ways of telling a type disagree on both files.
    testing::writeText(dir / "named.png", "not a picture");
    std::filesystem::create_directories(dir / "folder");
    const auto info = [&](const char* name) { return QFileInfo(QString::fromStdString((dir / name).string())); };
    const QFileIconProvider& provider = fileDialogIconProvider();
    // Qt's own provider reads the content: the bytes make a PNG image of a .dat file.
    ASSERT_TRUE(QFileIconProvider().type(info("picture.dat")).contains(QStringLiteral("PNG")));
    EXPECT_FALSE(provider.type(info("picture.dat")).contains(QStringLiteral("PNG")));
    EXPECT_TRUE(provider.type(info("named.png")).contains(QStringLiteral("PNG")));
    // Folders carry no content to guess from, so their type must stay what Qt says.
    EXPECT_EQ(provider.type(info("folder")), QFileIconProvider().type(info("folder")));
    EXPECT_FALSE(provider.icon(info("picture.dat")).isNull());
}

/// The image panel asked for one use.
std::function<std::optional<std::filesystem::path>()> imagePanel(const OpenPanelClient& panel,
                                                                 OpenPanelClient::ImageUse use) {
    // The client is captured by copy, so the returned function doesn't depend on the caller's
    // object staying alive.
    return [panel, use] { return panel.selectImageFile(use); };
}

TEST(OpenPanels, ImagePanelAnswersTheChosenImageAndSaysWhatItIsFor) {
    testing::TempDir dir;
    testing::writeText(dir / "guide.png", "png");
    const OpenPanelClient panel = OpenPanelClient::live();
    struct Case {
        OpenPanelClient::ImageUse use;
        std::string message;
        std::string screenshot;
    };
    for (const Case& c : {Case{OpenPanelClient::ImageUse::guide, "Select an image to use as guide", "image_open_panel"},
                          Case{OpenPanelClient::ImageUse::edit, "Select an image to edit", "image_to_edit_open_panel"}}) {
        // Fresh for each use, so that a message found for the guide dialog can't count for the
        // edit dialog.
        DialogSeen seen;
        EXPECT_EQ(pick(imagePanel(panel, c.use), dir / "guide.png", c.message, c.screenshot, seen), dir / "guide.png")
            << c.message;
        EXPECT_EQ(seen.acceptLabel, "Select");
        EXPECT_TRUE(seen.showsMessage) << c.message;
        EXPECT_EQ(pick(imagePanel(panel, c.use), std::nullopt, c.message, c.screenshot, seen), std::nullopt);
    }
}

// A cancelled pick serves as a probe here: it records the folder the dialog opened in without
// changing what is remembered.
TEST(OpenPanels, EachDialogOpensWhereItsLastFileWasChosen) {
    testing::TempDir first;
    testing::TempDir second;
    testing::writeText(first / "a.png", "png");
    testing::writeText(second / "b.png", "png");
    const std::string message = "Select an image to use as guide";
    const OpenPanelClient images = OpenPanelClient::live();
    const StyleFileOpenPanelClient styles = StyleFileOpenPanelClient::live();

    DialogSeen seen;
    // Asserted because every later check relies on this choice having stored the first folder.
    ASSERT_EQ(pick(imagePanel(images, OpenPanelClient::ImageUse::guide), first / "a.png", message, "image_open_panel", seen), first / "a.png");
    EXPECT_EQ(pick(imagePanel(images, OpenPanelClient::ImageUse::guide), std::nullopt, message, "image_open_panel", seen), std::nullopt);
    EXPECT_EQ(seen.folder, canonicalFolder(first.path()));
    // Another dialog keeps its own folder; a cancelled one changes nothing.
    EXPECT_EQ(pick(styles.selectStyleFile, std::nullopt, "", "style_file_open_panel", seen), std::nullopt);
    EXPECT_NE(seen.folder, canonicalFolder(first.path()));
    // Chooses from the second folder, but the dialog still opens in the first, as the check below
    // shows. The new folder takes effect from the next dialog on.
    EXPECT_EQ(pick(imagePanel(images, OpenPanelClient::ImageUse::guide), second / "b.png", message, "image_open_panel", seen), second / "b.png");
    EXPECT_EQ(seen.folder, canonicalFolder(first.path()));
    EXPECT_EQ(pick(imagePanel(images, OpenPanelClient::ImageUse::guide), std::nullopt, message, "image_open_panel", seen), std::nullopt);
    EXPECT_EQ(seen.folder, canonicalFolder(second.path()));
}

/// Points HOME and the XDG configuration at a fresh folder for the test's length.
class FreshHome {
public:
    // The configuration path stays a byte array so that an unset variable, which is null, can be
    // told from one that is set but empty.
    FreshHome() : home_(QString::fromLocal8Bit(qgetenv("HOME"))), config_(qgetenv("XDG_CONFIG_HOME")) {
        qputenv("HOME", QByteArray::fromStdString(dir.path().string()));
        // Moved as well because a user's XDG settings can place the pictures folder somewhere
        // other than below HOME.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
    }
    // Runs before the folder member is destroyed, so the variables stop pointing into it before it
    // is removed.
    ~FreshHome() {
        qputenv("HOME", home_.toLocal8Bit());
        if (config_.isNull()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            qputenv("XDG_CONFIG_HOME", config_);
        }
    }
    // Declared before the saved values and therefore built first; public so that tests can create
    // folders in it.
    testing::TempDir dir;

private:
    QString home_;
    QByteArray config_;
};

// With no earlier choice to go by, the dialog opens in Pictures if that folder exists and
// otherwise in the home folder. A dialog asked to start at home does so even when Pictures is
// there.
TEST(OpenPanels, ADialogFirstOpensInPicturesOrHome) {
    using First = FileDialogSettings::FirstFolder;
    struct Case {
        const char* name;
        First first;
        bool hasPictures;
        const char* expected;  // below the home folder
    };
    for (const Case& c : {Case{"pictures, present", First::pictures, true, "Pictures"},
                          Case{"pictures, absent", First::pictures, false, ""},
                          Case{"home", First::home, true, ""}}) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so the Pictures folder created for the first row is gone when
        // the second expects it to be absent.
        FreshHome home;
        if (c.hasPictures) std::filesystem::create_directories(home.dir / "Pictures");
        // The key has no stored folder, which forces the fallback. An empty `expected` adds just a
        // trailing separator to the home path, and the canonical form removes it.
        EXPECT_EQ(QFileInfo(fileDialogFolder(QStringLiteral("never used"), c.first)).canonicalFilePath(),
                  canonicalFolder(home.dir / c.expected));
    }
}

}  // namespace
}  // namespace quorvane
