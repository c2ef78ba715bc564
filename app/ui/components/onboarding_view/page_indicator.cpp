/*
 * Paints a row of equal dots in a widget of fixed size; setCurrentPage stores the index and asks
 * for a repaint, in which that dot alone takes the accent colour.
 */
#include "app/ui/components/onboarding_view/page_indicator.h"

#include <QPainter>

#include "app/ui/look/semantic_color.h"

namespace quorvane {

namespace {
constexpr int dotSize = 8;
constexpr int dotSpacing = 8;
}  // namespace

PageIndicator::PageIndicator(int pageCount, QWidget* parent) : QWidget(parent), count_(pageCount) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PageIndicator::setCurrentPage(int page) {
    current_ = page;
    update();
}

// Three dots of 8 with two gaps of 8 between them give a size of 40 by 8.
QSize PageIndicator::sizeHint() const { return {count_ * dotSize + (count_ - 1) * dotSpacing, dotSize}; }

void PageIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int top = (height() - dotSize) / 2;
    for (int i = 0; i < count_; ++i) {
        painter.setBrush(i == current_ ? look::color(look::SemanticColor::accent)
                                       : look::color(look::SemanticColor::secondary, 0.3));
        // Each dot starts 16 after the one before: at 0, 16 and 32 for three pages.
        painter.drawEllipse(QRect(i * (dotSize + dotSpacing), top, dotSize, dotSize));
    }
}

}  // namespace quorvane
