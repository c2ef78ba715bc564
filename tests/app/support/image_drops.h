#pragma once
// Drops onto the screens' picture drop targets, as a user's drag makes them, and
// a temporary folder of the test's own for the files dropped data is written to.
//
//   test::TemporaryFolder temporary;           // TMPDIR points into it meanwhile
//   QMimeData mime;
//   mime.setUrls({QUrl::fromLocalFile("/pictures/a.png")});
//   EXPECT_EQ(test::dragAndDrop(zone, mime), std::pair(true, true));

#include <utility>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class QMimeData;

namespace quorvane {
class ImageDropTarget;
}

namespace quorvane::test {

/// Drags `mime` over the middle of `zone` and drops it there: whether the zone lit
/// up, and whether it took the drop. The zone is unlit afterwards either way.
std::pair<bool, bool> dragAndDrop(ImageDropTarget& zone, const QMimeData& mime);

/// The system temporary folder is a new empty folder while this lives.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    QString path() const { return folder_.path(); }
    bool isEmpty() const;

private:
    QTemporaryDir folder_;
    QByteArray saved_;
};

}  // namespace quorvane::test
