#include "app/ui/components/settings_view/elided_label.h"

namespace quorvane {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    elide();
}

QSize ElidedLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // A space's width to spare: eliding measures the text by its own shaping, which
    // may come out a pixel wider than its advance.
    const QFontMetrics metrics = fontMetrics();
    return {metrics.horizontalAdvance(full_) + metrics.horizontalAdvance(QLatin1Char(' ')) + margins.left() +
                margins.right() + 2 * margin(),
            QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {40, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() { setText(fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width()))); }

}  // namespace quorvane
