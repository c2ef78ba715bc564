/*
 * Plays a drag by sending Qt's enter and drop events straight to the zone, and points TMPDIR at a
 * fresh folder until the guard object goes.
 */
#include "tests/app/support/image_drops.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>

#include <gtest/gtest.h>

#include "app/ui/components/image_drop_target.h"

namespace quorvane::test {

std::pair<bool, bool> dragAndDrop(ImageDropTarget& zone, const QMimeData& mime) {
    const QPoint middle = zone.rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&zone, &enter);
    // Read between the two events, because the zone must be unlit again at the end.
    const bool targeted = zone.isTargeted();
    // A drag whose entry was refused never drops: Qt would hand the drop to
    // whatever target its drag manager still holds.
    bool taken = false;
    if (enter.isAccepted()) {
        QDropEvent dropped(QPointF(middle), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&zone, &dropped);
        taken = dropped.isAccepted();
    }
    EXPECT_FALSE(zone.isTargeted());
    return {targeted, taken};
}

TemporaryFolder::TemporaryFolder() : saved_(qgetenv("TMPDIR")) {
    EXPECT_TRUE(folder_.isValid());
    qputenv("TMPDIR", folder_.path().toLocal8Bit());
}

TemporaryFolder::~TemporaryFolder() {
    // A null array means TMPDIR was unset, an empty one that it was set to nothing; each is
    // restored as it was.
    if (saved_.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", saved_);
    }
}

bool TemporaryFolder::isEmpty() const { return QDir(folder_.path()).isEmpty(); }

}  // namespace quorvane::test
