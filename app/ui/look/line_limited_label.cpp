/*
 * Wraps the text with QTextLayout into a list of at most `maximumLines_` strings. Both the height
 * offered to layouts and the painting take their lines from `linesAt`, which keeps them in step at
 * a given width. Nothing is cached, so a change of text or font has only to announce new geometry.
 */
#include "app/ui/look/line_limited_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace quorvane::look {

// A limit of zero or less counts as one line.
LineLimitedLabel::LineLimitedLabel(int maximumLines, QWidget* parent)
    : QWidget(parent),
      maximumLines_(std::max(1, maximumLines)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LineLimitedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

// Gives no lines for empty text or when no width is left.
QStringList LineLimitedLabel::linesAt(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    const QFontMetricsF metrics(font());
    QString text = text_;
    // QTextLayout breaks at this separator, not at a newline. Swapping one character for one keeps
    // the layout's positions valid in `text`.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == maximumLines_) {
            // The last line shown takes the rest of the text, cut to the width.
            const QString rest = text.mid(line.textStart());
            const bool more = line.textStart() + line.textLength() < text.size();
            QString shown = rest.section(QChar::LineSeparator, 0, 0);
            // The ellipsis is added first because `elidedText` changes only text that is too wide.
            // With two lines allowed, "a", "b" and "c" on separate lines show "a" and "b…", though
            // "b" alone would fit.
            if (more) shown = metrics.elidedText(shown + QStringLiteral("\u2026"), Qt::ElideRight, width);
            lines << shown;
            break;
        }
        // Trimming drops the space or separator at which the line was broken.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

QStringList LineLimitedLabel::shownLines() const { return linesAt(contentsRect().width()); }

int LineLimitedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // Empty text still takes the height of one line. Three lines with a spacing of 16 and margins
    // of 4 above and below give 56.
    const int lines = std::max<qsizetype>(1, linesAt(width - m.left() - m.right()).size());
    return lines * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

QSize LineLimitedLabel::sizeHint() const {
    const int width = 240;
    return {width, heightForWidth(width)};
}

// Lets a layout squeeze the label to about four characters and a single line.
QSize LineLimitedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {QFontMetrics(font()).averageCharWidth() * 4 + m.left() + m.right(),
            QFontMetrics(font()).lineSpacing() + m.top() + m.bottom()};
}

void LineLimitedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    int y = area.top();
    for (const QString& line : linesAt(area.width())) {
        painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}

void LineLimitedLabel::changeEvent(QEvent* event) {
    // A new font changes both the wrapping and the line height, so layouts must ask again.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace quorvane::look
