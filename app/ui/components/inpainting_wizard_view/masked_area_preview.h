#pragma once
// The area a mask marks, over its picture: the picture at half strength and the
// mask, tinted red, over it, so the areas to regenerate show red and the rest as
// darkened picture. Both are fitted into the widget; either may be absent.

#include <QImage>
#include <QWidget>

namespace quorvane {

class MaskedAreaPreview : public QWidget {
    Q_OBJECT
public:
    MaskedAreaPreview(qreal radius, QWidget* parent = nullptr);

    void setPicture(const QImage& picture);
    /// An 8-bit gray mask (white: regenerate); a null image for none.
    void setMask(const QImage& mask);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QImage picture_;
    QImage tintedMask_;  // the mask multiplied by red
};

}  // namespace quorvane
