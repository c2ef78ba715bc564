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

/// Strokes a dashed outline inside `rect`'s rounded edge (a drop zone's frame):
/// dashes and gaps both `dashLength` long.
void paintDashedOutline(QPainter& painter, const QRectF& rect, const QColor& outline, qreal outlineWidth, qreal radius,
                        qreal dashLength);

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
