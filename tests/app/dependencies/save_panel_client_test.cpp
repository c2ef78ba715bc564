/*
 * Drives the live save panel client from a worker thread, with a chooser that answers a preset
 * path or nothing. The chooser checks that it runs on the application's thread and logs the
 * suggested name, so a test can tell whether the user was asked. Failures appear as message boxes,
 * so a watcher has to exist before the save begins; its texts are read once the save has returned.
 * The outcomes covered are a replaced file, a cancelled panel, an unreachable target and a write
 * that breaks off midway.
 */
#include "app/dependencies/save_panel_client.h"

#include <optional>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include "tests/app/support/off_main_thread.h"
#include "tests/app/support/screenshot.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

/// Closes each message box that comes up and keeps its text.
class MessageBoxWatcher {
public:
    MessageBoxWatcher() {
        // Timeouts are still delivered while a modal box runs a nested event loop, so a box can be
        // closed from here without a user. The timer is a member, so the connection that captures
        // `this` ends with the watcher.
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null both when no modal widget is up and when it is not a message
            // box; either way this tick does nothing.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts_.push_back(box->text().toStdString());
                box->grab().save(test::screenshotPath("dialogs", QStringLiteral("save_panel_failure")));
                box->accept();
            }
        });
        timer_.start(10);
    }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    QTimer timer_;
    std::vector<std::string> texts_;
};

/// Calls `saveFile` as an export effect does.
std::optional<std::filesystem::path> saveFromWorker(const SavePanelClient& panel,
                                                    const std::vector<std::uint8_t>& data) {
    return testing::callOffMainThread([&] { return panel.saveFile(data, "image.png", {ContentType::png()}); });
}

// `askedNames` is only borrowed and must outlive the client, while the chosen path is copied into
// the chooser.
SavePanelClient panelAnswering(std::optional<std::filesystem::path> chosen, std::vector<std::string>* askedNames) {
    return SavePanelClient::live(
        [chosen, askedNames](const std::string& suggestedName, const std::vector<ContentType>& types) {
            // The save was requested on a worker thread, so this holds only if the client moved
            // the question over to the application's thread.
            EXPECT_TRUE(QApplication::instance()->thread() == QThread::currentThread());
            EXPECT_EQ(types, std::vector<ContentType>{ContentType::png()});
            askedNames->push_back(suggestedName);
            return chosen;
        });
}

TEST(SavePanelClient, WritesTheDataWhereTheUserChose) {
    testing::TempDir dir;
    std::vector<std::string> asked;
    // The old text is longer than the new data: overwriting without truncating would leave
    // "PNGolder file".
    testing::writeText(dir / "out.png", "an older file");
    MessageBoxWatcher boxes;

    EXPECT_EQ(saveFromWorker(panelAnswering(dir / "out.png", &asked), {'P', 'N', 'G'}), dir / "out.png");
    EXPECT_EQ(testing::readText(dir / "out.png"), "PNG");
    EXPECT_EQ(asked, std::vector<std::string>{"image.png"});
    EXPECT_TRUE(boxes.texts().empty());
}

TEST(SavePanelClient, CancellingWritesNothing) {
    std::vector<std::string> asked;
    MessageBoxWatcher boxes;
    EXPECT_EQ(saveFromWorker(panelAnswering(std::nullopt, &asked), {1, 2, 3}), std::nullopt);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(boxes.texts().empty());
}

TEST(SavePanelClient, AFailedWriteIsShownAndAnswersNothing) {
    testing::TempDir dir;
    // A plain file in place of the folder stops everyone; a read-only folder stops
    // all but the superuser.
    testing::writeText(dir / "blocked", "not a folder");
    std::vector<std::filesystem::path> targets = {dir / "blocked/out.png"};
    std::filesystem::create_directory(dir / "read-only");
    // Without the write bit no entry can be created here; the exec bit still lets the `exists`
    // check below look the target up.
    std::filesystem::permissions(dir / "read-only",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) targets.push_back(dir / "read-only/out.png");

    for (const auto& target : targets) {
        // A fresh list and watcher for each target keep the count of one box tied to that target
        // alone.
        std::vector<std::string> asked;
        MessageBoxWatcher boxes;
        EXPECT_EQ(saveFromWorker(panelAnswering(target, &asked), {1, 2, 3}), std::nullopt) << target;
        ASSERT_EQ(boxes.texts().size(), 1u) << target;
        EXPECT_TRUE(boxes.texts()[0].starts_with("Failed to save: ")) << boxes.texts()[0];
        // Some reason has to follow the prefix.
        EXPECT_GT(boxes.texts()[0].size(), std::string("Failed to save: ").size());
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    std::filesystem::permissions(dir / "read-only", std::filesystem::perms::owner_all);
}

TEST(SavePanelClient, AWriteCutShortByAFullDiskKeepsTheOldFileAndIsShown) {
    testing::TempDir dir;
    testing::writeText(dir / "keep.png", "the picture exported last week");
    std::vector<std::string> asked;
    MessageBoxWatcher boxes;
    std::optional<std::filesystem::path> answer;
    {
        // Of the 10000 bytes only 4096 fit. The inner block ends the limit's lifetime before the
        // checks below.
        const testing::FileSizeLimit limit(4096);
        // Less than the file's write buffer holds: the bytes past the limit fail only at the last flush.
        answer = saveFromWorker(panelAnswering(dir / "keep.png", &asked), std::vector<std::uint8_t>(10000, 7));
    }
    EXPECT_EQ(answer, std::nullopt);
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_TRUE(boxes.texts()[0].starts_with("Failed to save: ")) << boxes.texts()[0];
    EXPECT_EQ(testing::readText(dir / "keep.png"), "the picture exported last week");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);  // no temporary file left beside it
}

}  // namespace
}  // namespace quorvane
