#pragma once
// A list row, painted: the square thumbnail, the prompt on one line with the size
// under it, and how long ago the image was made; the selected row is tinted.

#include <QStyledItemDelegate>

namespace quorvane {

class GalleryItemRow : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void setThumbnailSize(double size) { thumbnailSize_ = size; }
    double thumbnailSize() const { return thumbnailSize_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    double thumbnailSize_ = 60;
};

}  // namespace quorvane
