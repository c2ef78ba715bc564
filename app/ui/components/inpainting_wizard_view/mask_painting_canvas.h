#pragma once
// The surface on which the user paints a mask over a picture: the picture fitted
// into the view, the current mask as a red overlay, the stroke being painted, a ring
// the size of the brush under the pointer and, when switched on, a round magnifier
// (the loupe) beside it.
//
// A finished stroke is written into a new mask at the prepared source's pixel size
// and handed to the owner through the callback; the canvas never keeps it. The owner
// sends it on to the wizard, whose new mask comes back through `setMaskImage`.
// Undo and redo are not the canvas's business: it lets every key pass, so the
// owner's shortcuts act while it has the focus.

#include <functional>
#include <optional>
#include <vector>

#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"

namespace quorvane {

class MaskPaintingCanvas : public QWidget {
    Q_OBJECT
public:
    using MaskTool = InpaintingWizardFeature::MaskTool;
    /// Receives each new mask, synchronously inside the mouse release.
    using StrokeCompleted = std::function<void(const QImage& mask)>;

    /// Diameter of the loupe and distance of its centre from the pointer on each axis.
    static constexpr qreal loupeSize = 150;
    static constexpr qreal loupeOffset = 80;

    explicit MaskPaintingCanvas(StrokeCompleted onStrokeCompleted, QWidget* parent = nullptr);

    /// The picture shown; presses start nothing without it.
    void setSourceImage(const QImage& picture);
    /// The prepared source: masks are made at its pixel size, and the shown picture is
    /// stretched over the same rectangle. Without it, masks take the shown picture's size.
    void setSourceImageCG(const QImage& prepared);
    /// The wizard's current mask (8-bit gray); a null image for none.
    void setMaskImage(const QImage& mask);
    /// The brush diameter in mask pixels.
    void setBrushSize(double brushSize);
    void setCurrentTool(MaskTool tool);
    void setLoupeEnabled(bool enabled);
    void setLoupeMagnification(double magnification);

    /// Where the picture is drawn: fitted into the view less 20 points on every side,
    /// centred; empty without a picture.
    QRectF imageRect() const;
    /// The pixel size of the masks this canvas writes.
    QSize maskSize() const;
    bool isDrawing() const { return isDrawing_; }
    std::optional<QPointF> pointer() const { return lastMouseLocation_; }

    /// The loupe's centre for a pointer at `pointer` in a view of `bounds`: above and to
    /// the right, to the left or below where it would leave the view on that side, and
    /// pushed back inside at the left and bottom edges.
    static QPointF loupeCenter(QPointF pointer, QSizeF bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    /// Screen points per mask pixel.
    double displayScale() const;
    void drawBrushCursor(QPainter& painter, const QRectF& imageRect) const;
    void drawLoupe(QPainter& painter, QPointF pointer, const QRectF& imageRect) const;
    void drawStroke(QPainter& painter, qreal width, qreal opacityBrush, qreal opacityEraser) const;
    /// The finished stroke as a new mask; nothing without a picture or a bitmap.
    std::optional<QImage> applyStrokeToMask() const;
    /// A view point in mask pixels (the picture's top-left corner is the mask's
    /// origin), and back, as the picture is shown now.
    QPointF toMask(QPointF view) const;
    QPointF toView(QPointF mask) const;

    StrokeCompleted onStrokeCompleted_;
    QImage sourceImage_;
    QImage sourceImageCG_;
    QImage maskImage_;
    QImage overlay_;  // the mask as red, rebuilt when the mask changes
    double brushSize_ = 50;
    MaskTool currentTool_ = MaskTool::brush;
    bool isLoupeEnabled_ = false;
    double loupeMagnification_ = 2.5;

    /// The stroke being painted, in mask pixels: each point is placed as it arrives,
    /// so a window resized mid-stroke moves nothing already painted.
    std::vector<QPointF> stroke_;
    std::optional<QPointF> lastMouseLocation_;
    bool isDrawing_ = false;
};

}  // namespace quorvane
