#pragma once
// A grid cell, painted: the square thumbnail, the prompt on at most two lines, and
// the size and date; marked with the accent colour while its item is selected.

#include <QStyledItemDelegate>

namespace quorvane {

class GalleryItemCard : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    /// The side of the square thumbnail and the width of each grid column.
    void setMetrics(double thumbnailSize, int cellWidth);
    double thumbnailSize() const { return thumbnailSize_; }

    /// The card's height for a thumbnail of side `thumbnailSize`.
    static int cardHeight(double thumbnailSize);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    double thumbnailSize_ = 150;
    int cellWidth_ = 200;
};

}  // namespace quorvane
