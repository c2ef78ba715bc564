#pragma once
// What the grid and the list share: a list view over the gallery's model that
// turns a click on a cell into `selectRequested` and the cell's context menu
// entry "Delete" into `deleteRequested`. From the keyboard, the arrows move between
// cells (the current one shows the focus ring), Return or Space opens it as a click
// does and Delete or Backspace asks to delete it, as the menu entry does.
// Selection is drawn from the state, never kept by the view. The menu stays open
// while the list changes (a page reloaded after a save, a search): "Delete" names
// the image it was opened on, wherever that image is by then, and nothing once it
// is gone. When the current image goes, the one that takes its place becomes
// current.

#include <QListView>

namespace quorvane {

class GalleryItemModel;
struct GalleryLayoutDimensions;

class GalleryItemsView : public QListView {
    Q_OBJECT

public:
    explicit GalleryItemsView(GalleryItemModel& model, QWidget* parent = nullptr);

    /// Takes the sizes that follow the screen's width.
    virtual void setDimensions(const GalleryLayoutDimensions& dimensions) = 0;

signals:
    void selectRequested(int row);
    void deleteRequested(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

private:
    void showContextMenu(const QPoint& position);

    GalleryItemModel& model_;
    /// Where the current row was when it is being removed, else -1.
    int removedCurrentRow_ = -1;
};

}  // namespace quorvane
