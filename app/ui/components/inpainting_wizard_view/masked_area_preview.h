#pragma once
// The area a mask marks, over its picture: the picture (at half strength by
// default) and the mask, tinted red, over it, so the areas to regenerate show red
// and the rest as darkened picture. Both are fitted into the widget, rounded and
// optionally outlined; either may be absent.

#include <QImage>
#include <QWidget>

namespace quorvane {

class MaskedAreaPreview : public QWidget {
    Q_OBJECT
public:
    struct Style {
        qreal radius = 0;
        qreal pictureOpacity = 0.5;
        qreal maskOpacity = 0.6;
        /// A 1-point separator line around the picture.
        bool outlined = false;
    };

    explicit MaskedAreaPreview(Style style, QWidget* parent = nullptr);

    void setPicture(const QImage& picture);
    /// An 8-bit gray mask (white: regenerate); a null image for none.
    void setMask(const QImage& mask);
    const QImage& picture() const { return picture_; }
    /// The mask multiplied by red; null without a mask.
    const QImage& tintedMask() const { return tintedMask_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style style_;
    QImage picture_;
    QImage tintedMask_;  // the mask multiplied by red
};

}  // namespace quorvane
