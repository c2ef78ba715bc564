/*
 * Paints one grid cell from the model's row and tells the view how large that cell is. The view
 * first passes sizes in through setMetrics; sizeHint then reserves a cell from them, and paint
 * centres a card in that cell using the same numbers. Both take the card's height from cardHeight,
 * so a change to the vertical layout in paint has to be matched there, or the text no longer fits
 * its card. Painting also drives loading, because asking the model for a thumbnail it does not
 * hold starts the fetch.
 */
#include "app/ui/components/gallery_view/gallery_item_card.h"

#include <cmath>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "app/ui/components/gallery_view/gallery_item_model.h"
#include "app/ui/components/gallery_view/gallery_texts.h"
#include "app/ui/look/focus_ring.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

namespace {

constexpr int padding = 8;
constexpr int spacing = 8;      // between thumbnail and text block
constexpr int textSpacing = 4;  // between prompt and details
constexpr int rowGap = 16;
constexpr int promptLines = 2;

/// Lays `text` out in `width`, at most `maxLines` lines, the last one elided.
void drawLines(QPainter& painter, const QPointF& topLeft, qreal width, const QString& text, const QFont& font,
               int maxLines) {
    const QFontMetricsF metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    qreal y = topLeft.y();
    for (int n = 0; n < maxLines; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        const bool last = n == maxLines - 1;
        const QString rest = text.mid(line.textStart());
        if (last && metrics.horizontalAdvance(rest) > width) {
            painter.setFont(font);
            painter.drawText(QPointF(topLeft.x(), y + metrics.ascent()),
                             metrics.elidedText(rest, Qt::ElideRight, width));
        } else {
            // draw() adds the line's own y to the position it is given, so that is subtracted and
            // y alone sets the height.
            line.draw(&painter, QPointF(topLeft.x(), y - line.y()));
        }
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

}  // namespace

void GalleryItemCard::setMetrics(double thumbnailSize, int cellWidth) {
    thumbnailSize_ = thumbnailSize;
    cellWidth_ = cellWidth;
}

// Adds up, from top to bottom, what paint draws: for a thumbnail of 150 that is 8 + 150 + 8 + 4 +
// 8 = 178 plus two caption lines and one caption2 line. Space for both prompt lines is counted
// even when the prompt is short, so cards of one thumbnail size are equally high.
int GalleryItemCard::cardHeight(double thumbnailSize) {
    const QFontMetrics caption(look::font(look::TextStyle::caption));
    const QFontMetrics caption2(look::font(look::TextStyle::caption2));
    return static_cast<int>(std::ceil(padding + thumbnailSize + spacing + promptLines * caption.lineSpacing() +
                                      textSpacing + caption2.lineSpacing() + padding));
}

QSize GalleryItemCard::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {cellWidth_, cardHeight(thumbnailSize_) + rowGap};
}

void GalleryItemCard::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cast needs the index to come straight from a GalleryItemModel; with a proxy model in
    // between it would be invalid.
    const auto* model = static_cast<const GalleryItemModel*>(index.model());
    const GalleryItem& item = model->item(index.row());
    const bool selected = model->isSelected(index.row());
    const qreal s = thumbnailSize_;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRectF card(0, 0, s + 2 * padding, cardHeight(s));
    // Half of rowGap lies above the card and half below, which puts 16 between cards in
    // neighbouring rows. QRect::center() gives whole pixels, hence the added half: a cell 201 wide
    // starting at 0 reports 100, and its middle is 100.5.
    card.moveCenter(QPointF(option.rect.center().x() + 0.5, option.rect.top() + rowGap / 2.0 + card.height() / 2));

    QPainterPath outline;
    outline.addRoundedRect(card, 12, 12);
    painter->fillPath(outline, selected ? look::color(look::SemanticColor::accent, 0.1)
                                        : look::color(look::SemanticColor::controlBackground));
    if (selected) painter->strokePath(outline, QPen(look::color(look::SemanticColor::accent), 2));
    // The ring lies 3 outside the card, so its corner radius is 12 + 3 to stay parallel to the
    // card's corners.
    if (look::showsFocusRing(option)) look::paintFocusRing(*painter, card.adjusted(-3, -3, 3, 3), 15);

    const QRectF thumbnail(card.left() + padding, card.top() + padding, s, s);
    QPainterPath thumbnailClip;
    thumbnailClip.addRoundedRect(thumbnail, 8, 8);
    // This inner save limits the rounded clip to the thumbnail; without the matching restore the
    // text below it would be clipped away.
    painter->save();
    painter->setClipPath(thumbnailClip);
    painter->fillRect(thumbnail, look::color(look::SemanticColor::gray, 0.1));
    paintThumbnail(*painter, thumbnail, model->thumbnail(index.row()), ContentMode::fill);
    painter->restore();

    const QFont caption = look::font(look::TextStyle::caption);
    const QFont caption2 = look::font(look::TextStyle::caption2);
    qreal y = thumbnail.bottom() + spacing;
    painter->setPen(look::color(look::SemanticColor::primary));
    drawLines(*painter, QPointF(thumbnail.left(), y), s, promptLine(item.prompt), caption, promptLines);
    // Moves down by two full lines whatever the prompt used, so the details sit at the same height
    // in each card.
    y += promptLines * QFontMetricsF(caption).lineSpacing() + textSpacing;

    const QString details =
        sizeText(item.width, item.height, true) + QStringLiteral(" \u2022 ") + dateText(item.createdAt);
    painter->setFont(caption2);
    painter->setPen(look::color(look::SemanticColor::secondary));
    const QFontMetricsF detailMetrics(caption2);
    painter->drawText(QPointF(thumbnail.left(), y + detailMetrics.ascent()),
                      detailMetrics.elidedText(details, Qt::ElideRight, s));
    painter->restore();
}

}  // namespace quorvane
