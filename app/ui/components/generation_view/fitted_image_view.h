#pragma once
// An image scaled to fit its frame with its aspect ratio kept, on a faint dark
// backdrop, the whole clipped to a rounded rectangle.

#include <QImage>
#include <QWidget>

namespace quorvane {

class FittedImageView : public QWidget {
    Q_OBJECT
public:
    explicit FittedImageView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    /// Where the image is drawn inside the view.
    QRectF imageRect() const;

    QSize sizeHint() const override { return {400, 400}; }
    QSize minimumSizeHint() const override { return {64, 64}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

}  // namespace quorvane
