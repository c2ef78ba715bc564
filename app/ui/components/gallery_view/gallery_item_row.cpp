/*
 * Paints one line of the list view from the model's row. The layout works inwards from both ends:
 * the thumbnail is fixed at the left and the age at the right, and the prompt gets the width left
 * between them. Vertical positions are taken from the row's centre, so the thumbnail size alone
 * sets the height that sizeHint reserves. As in the grid, asking the model for a thumbnail while
 * painting is what starts its loading.
 */
#include "app/ui/components/gallery_view/gallery_item_row.h"

#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/components/gallery_view/gallery_item_model.h"
#include "app/ui/components/gallery_view/gallery_texts.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

namespace {

constexpr int padding = 8;
constexpr int sideMargin = 16;  // the list's own padding
constexpr int rowGap = 8;
constexpr int spacing = 12;

}  // namespace

QSize GalleryItemRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // A thumbnail of 60 gives 60 + 16 + 8 = 84. Fractional sizes are rounded up so the thumbnail
    // keeps its padding.
    return {option.rect.width(), static_cast<int>(std::ceil(thumbnailSize_)) + 2 * padding + rowGap};
}

void GalleryItemRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Valid only while the view is set directly on a GalleryItemModel, with no proxy model
    // between.
    const auto* model = static_cast<const GalleryItemModel*>(index.model());
    const GalleryItem& item = model->item(index.row());
    const qreal s = thumbnailSize_;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Takes half the gap from the top and half from the bottom, so a cell 84 high leaves a band of
    // 76, which holds a thumbnail of 60 with 8 above and below.
    const QRectF row = QRectF(option.rect).adjusted(sideMargin, rowGap / 2.0, -sideMargin, -rowGap / 2.0);
    if (model->isSelected(index.row())) {
        QPainterPath tint;
        tint.addRoundedRect(row, 8, 8);
        painter->fillPath(tint, look::color(look::SemanticColor::accent, 0.1));
    }
    if (look::showsFocusRing(option)) look::paintFocusRing(*painter, row, 8);

    const QRectF thumbnail(row.left() + padding, row.center().y() - s / 2, s, s);
    QPainterPath clip;
    clip.addRoundedRect(thumbnail, 6, 6);
    // Keeps the rounded clip to the thumbnail; the text drawn later lies outside it.
    painter->save();
    painter->setClipPath(clip);
    paintThumbnail(*painter, thumbnail, model->thumbnail(index.row()), ContentMode::fill);
    painter->restore();

    const QFont body = look::font(look::TextStyle::body);
    const QFont caption = look::font(look::TextStyle::caption);
    const QFontMetricsF bodyMetrics(body);
    const QFontMetricsF captionMetrics(caption);

    // The age is worked out at each paint against the current time, and measured before the prompt
    // because its width decides how much room the prompt has.
    const QString age = relativeDateText(item.createdAt, std::chrono::system_clock::now());
    const qreal ageWidth = captionMetrics.horizontalAdvance(age);
    const qreal right = row.right() - padding;
    painter->setFont(caption);
    painter->setPen(look::color(look::SemanticColor::secondary));
    // drawText takes a baseline, so the text is lowered by about half its ascent to look centred
    // on the row.
    painter->drawText(QPointF(right - ageWidth, row.center().y() + captionMetrics.ascent() / 2 - 1), age);

    const qreal textLeft = thumbnail.right() + spacing;
    // In a cell 600 wide starting at 0, the thumbnail of 60 spans 24 to 84, the text starts at 96
    // and the right edge is 576; an age 80 wide leaves 576 - 80 - 12 - 96 = 388. The floor of 0
    // covers rows too narrow for any prompt.
    const qreal textWidth = std::max<qreal>(0, right - ageWidth - spacing - textLeft);
    // Prompt and size are centred as one block, with 4 between the two lines.
    const qreal blockHeight = bodyMetrics.height() + 4 + captionMetrics.height();
    const qreal top = row.center().y() - blockHeight / 2;
    painter->setFont(body);
    painter->setPen(look::color(look::SemanticColor::primary));
    painter->drawText(
        QPointF(textLeft, top + bodyMetrics.ascent()),
        bodyMetrics.elidedText(promptLine(item.prompt), Qt::ElideRight, textWidth));
    painter->setFont(caption);
    painter->setPen(look::color(look::SemanticColor::secondary));
    painter->drawText(QPointF(textLeft, top + bodyMetrics.height() + 4 + captionMetrics.ascent()),
                      sizeText(item.width, item.height, false));
    painter->restore();
}

}  // namespace quorvane
