/*
 * Measures and paints one row by hand from the same padding and symbol constants, so `sizeHint`
 * and `paintEvent` have to change together. The fill follows three inputs: `selected_`, which
 * callers set, `hovered_`, which the enter and leave events keep, and the base class's pressed
 * state. The setter and the two events store their flag and ask for a repaint, and the colours are
 * looked up anew at each paint.
 */
#include "app/sidebar_button.h"

#include <QPainter>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane {

namespace {

constexpr int horizontalPadding = 12;
constexpr int verticalPadding = 8;
constexpr int symbolSpacing = 8;
constexpr qreal cornerRadius = 6;

// The symbol grows with the font: a font 16 pixels high gives a symbol of 18.
int symbolSize(const QFontMetrics& metrics) { return metrics.height() + 2; }

}  // namespace

SidebarButton::SidebarButton(const QString& text, const QString& symbolName, QWidget* parent)
    : QAbstractButton(parent),
      symbolName_(symbolName) {
    setText(text);
    setFont(look::font(look::TextStyle::body));
    setCursor(Qt::PointingHandCursor);
    // The Tab key can focus the row, while a click on it leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void SidebarButton::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// With a font 16 pixels high the symbol is 18, so the row is 8 * 2 + 18 = 34 high and 12 * 2 + 18
// + 8 = 50 wide plus the text.
QSize SidebarButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int symbol = symbolSize(metrics);
    return {horizontalPadding * 2 + symbol + symbolSpacing + metrics.horizontalAdvance(text()),
            verticalPadding * 2 + std::max(symbol, metrics.height())};
}

void SidebarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    using look::SemanticColor;
    // The state's selection first; otherwise a faint hint while the pointer is over the row.
    QColor fill = look::color(SemanticColor::clear);
    if (selected_) {
        fill = look::color(SemanticColor::accent, 0.2);
    } else if (isDown()) {
        fill = look::color(SemanticColor::primary, 0.1);
    } else if (hovered_) {
        fill = look::color(SemanticColor::primary, 0.05);
    }
    look::paintRoundedBox(painter, rect(), fill, cornerRadius);
    if (look::showsFocusRing(*this)) look::paintFocusRing(painter, rect(), cornerRadius);

    const QFontMetrics metrics(font());
    const int symbol = symbolSize(metrics);
    const QRect symbolRect(horizontalPadding, (height() - symbol) / 2, symbol, symbol);
    const QPixmap pixmap =
        look::symbolPixmap(symbolName_, symbol, look::color(SemanticColor::accent), devicePixelRatioF());
    painter.drawPixmap(symbolRect, pixmap);

    // `QRect::right()` is the last pixel inside the rectangle, hence the 1: a symbol of 18 at 12
    // ends at 29, and the text starts at 38.
    const int textLeft = symbolRect.right() + 1 + symbolSpacing;
    const QRect textRect(textLeft, 0, width() - textLeft - horizontalPadding, height());
    painter.setPen(look::color(SemanticColor::primary));
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
}

void SidebarButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SidebarButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace quorvane
