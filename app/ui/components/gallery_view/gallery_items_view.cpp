/*
 * Translates mouse, keyboard and menu input on a cell into requests that carry a row number, and
 * leaves acting on them to whoever listens. The view changes neither the rows nor the selection
 * itself; results come back as changes to the model. Removing rows takes two steps:
 * rowsAboutToBeRemoved notes whether the current row is going, and the rowsRemoved handler then
 * picks its successor.
 */
#include "app/ui/components/gallery_view/gallery_items_view.h"

#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <string>
#include <utility>

#include "app/ui/components/gallery_view/gallery_item_model.h"

namespace quorvane {

GalleryItemsView::GalleryItemsView(GalleryItemModel& model, QWidget* parent) : QListView(parent), model_(model) {
    setModel(&model);
    // Qt's own selection is off, so the highlight the delegates paint comes from the model alone.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the view measure one item and use that size for the rest, so a delegate must give the
    // same size for each row.
    setUniformItemSizes(true);
    setMouseTracking(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { emit selectRequested(index.row()); });
    connect(this, &QWidget::customContextMenuRequested, this, &GalleryItemsView::showContextMenu);
    // A list replaced (a search, a sort, a refresh) starts at its top, not where the last one was.
    connect(&model, &QAbstractItemModel::modelReset, this, &QAbstractItemView::scrollToTop);
    // The list view makes the row above current; the one moved into the place is.
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [this] {
        // Reading the note also clears it, so a later removal elsewhere does not move the current
        // row. If row 9 of 10 was removed, nothing took its place and min(9, 8) picks the new last
        // row.
        const int row = std::exchange(removedCurrentRow_, -1);
        if (row >= 0 && model_.rowCount() > 0) setCurrentIndex(model_.index(std::min(row, model_.rowCount() - 1)));
    });
}

void GalleryItemsView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    // Read before the base class runs, because that moves the current index off the rows being
    // removed. If rows 3 to 5 go while 4 is current, 3 is noted, where the next remaining row will
    // land. With no current row the value is -1, which matches no range.
    const int current = currentIndex().row();
    removedCurrentRow_ = current >= start && current <= end ? start : -1;
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void GalleryItemsView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    // Combinations such as Ctrl+Return, and keys pressed with no current row, go to the base
    // class, which also handles the arrows.
    if (current.isValid() && event->modifiers() == Qt::NoModifier) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                emit selectRequested(current.row());
                return;
            case Qt::Key_Delete:
            case Qt::Key_Backspace:
                emit deleteRequested(current.row());
                return;
            default:
                break;
        }
    }
    QListView::keyPressEvent(event);
}

void GalleryItemsView::showContextMenu(const QPoint& position) {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) return;
    // popup() returns at once, so the menu has to outlive this function; it deletes itself on
    // closing.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::string imageId = model_.item(index.row()).id;
    connect(menu->addAction(tr("Delete")), &QAction::triggered, this, [this, imageId] {
        if (auto row = model_.rowOf(imageId)) emit deleteRequested(*row);
    });
    menu->popup(viewport()->mapToGlobal(position));
}

}  // namespace quorvane
