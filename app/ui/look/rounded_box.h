#pragma once
// A panel drawn as a rounded, filled rectangle (cards, summary rows, tip boxes),
// and the painting it uses, for custom widgets that draw the same shape.

#include <QColor>
#include <QWidget>

class QPainter;

namespace quorvane::look {

/// Fills `rect` with rounded corners and, when `outlineWidth` > 0, strokes an
/// outline inside it.
void paintRoundedBox(QPainter& painter, const QRectF& rect, const QColor& fill, qreal radius,
                     const QColor& outline = Qt::transparent, qreal outlineWidth = 0);

class RoundedBox : public QWidget {
    Q_OBJECT
public:
    RoundedBox(const QColor& fill, qreal radius, QWidget* parent = nullptr);
    void setFill(const QColor& fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    qreal radius_;
};

}  // namespace quorvane::look
