#pragma once
// A picture fitted into the widget (its aspect ratio kept, centred), drawn with
// rounded corners; optionally with a soft shadow under it.

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace quorvane {

class RoundedPicture : public QWidget {
    Q_OBJECT
public:
    /// `bounds`: the largest size the picture asks for; it is scaled up or down to fit them.
    RoundedPicture(qreal radius, QSize bounds, QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

    /// Where the picture is drawn in the widget.
    QRect pictureRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QSize bounds_;
    QImage image_;
    QPixmap scaled_;  // the picture at its drawn size, remade when that changes
};

/// `image` fitted into `area`, its aspect ratio kept, centred.
QRect fittedRect(QSize image, QRect area);

/// A shadow under what `widget` draws: black at `opacity`, blurred by `blur`,
/// moved down by `offsetY`.
void setPictureShadow(QWidget& widget, qreal opacity, qreal blur, qreal offsetY = 0);

}  // namespace quorvane
