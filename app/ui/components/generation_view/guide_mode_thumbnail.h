#pragma once
// One tile of the guide image's mode row: a 56-point rounded square showing the
// mode's preview (or a spinner while it is being made, or the mode's symbol), an
// accent border while it is the selected mode, and the mode's title under it.
// A disabled tile (a mode without its image) is drawn faded.
// It holds no store: its owner passes the values and runs the action.

#include <functional>

#include <QAbstractButton>
#include <QImage>

#include "core/models/guide_image_mode.h"

namespace quorvane {

namespace look {
class ActivityIndicator;
}

class GuideModeThumbnail : public QAbstractButton {
    Q_OBJECT
public:
    GuideModeThumbnail(GuideImageMode mode, std::function<void()> action, QWidget* parent = nullptr);

    GuideImageMode mode() const { return mode_; }
    /// The mode's preview; a null image for none.
    void setImage(const QImage& image);
    void setSelected(bool selected);
    void setProcessing(bool processing);

    bool isSelected() const { return isSelected_; }
    bool isProcessing() const { return isProcessing_; }
    bool hasImage() const { return !image_.isNull(); }
    /// The colour of the title (accent when selected, else secondary).
    QColor titleColor() const;
    /// The rounded square of the preview, in the tile's coordinates.
    QRect previewRect() const;

    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    GuideImageMode mode_;
    std::function<void()> action_;
    QImage image_;
    QImage filled_;  // the preview cut to the square, at the drawn size
    bool isSelected_ = false;
    bool isProcessing_ = false;
    look::ActivityIndicator* spinner_;
};

}  // namespace quorvane
