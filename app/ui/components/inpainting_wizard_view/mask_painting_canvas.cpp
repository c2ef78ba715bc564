/*
 * Shows the picture with its mask and turns left-button drags into mask strokes. Pointer positions
 * are converted to mask pixels as they arrive and converted back for each repaint, both by way of
 * imageRect(), so drawing and hit testing share one geometry. On release the stroke is worked into
 * a mask that goes to the owner's callback; the canvas does not keep it, but shows whatever
 * setMaskImage hands it next. Hovering drives the brush cursor and the loupe through the last
 * mouse position.
 */
#include "app/ui/components/inpainting_wizard_view/mask_painting_canvas.h"

#include <cmath>
#include <utility>

#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>

#include "app/ui/components/inpainting_wizard_view/mask_stroke.h"
#include "app/ui/look/semantic_color.h"

namespace quorvane {

namespace {

constexpr qreal imageInset = 20;
constexpr qreal cornerRadius = 8;
constexpr qreal loupeRadius = MaskPaintingCanvas::loupeSize / 2;

// Stroke, cursor and loupe ring take their colour from here, so they agree on the tool; only the
// opacity differs by caller.
QColor toolColor(InpaintingWizardFeature::MaskTool tool, qreal opacity) {
    return look::color(
        tool == InpaintingWizardFeature::MaskTool::brush ? look::SemanticColor::maskRed : look::SemanticColor::white,
        opacity);
}

/// A circle of `diameter` around `center`, stroked `width` wide.
void ring(QPainter& painter, QPointF center, qreal diameter, const QColor& color, qreal width) {
    // The pen straddles the circle: a diameter of 40 with a width of 2 covers 38 to 42.
    painter.setPen(QPen(color, width));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(center, diameter / 2, diameter / 2);
}

/// A cross through `center`, `reach` points to each side.
void crosshair(QPainter& painter, QPointF center, qreal reach, const QColor& color, qreal width) {
    painter.setPen(QPen(color, width));
    painter.drawLine(center - QPointF(reach, 0), center + QPointF(reach, 0));
    painter.drawLine(center - QPointF(0, reach), center + QPointF(0, reach));
}

}  // namespace

MaskPaintingCanvas::MaskPaintingCanvas(StrokeCompleted onStrokeCompleted, QWidget* parent)
    : QWidget(parent),
      onStrokeCompleted_(std::move(onStrokeCompleted)) {
    // Without tracking, moves arrive only while a button is held, and the cursor and loupe would
    // not follow a hovering pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

void MaskPaintingCanvas::setSourceImage(const QImage& picture) {
    // This is the picture that gets painted; while it is null the canvas shows only its background
    // and starts no stroke.
    sourceImage_ = picture;
    update();
}

void MaskPaintingCanvas::setSourceImageCG(const QImage& prepared) {
    // Not painted itself: its pixel size, when it is set, defines the mask's coordinates.
    sourceImageCG_ = prepared;
    update();
}

void MaskPaintingCanvas::setMaskImage(const QImage& mask) {
    // Copies of a QImage that share their data share the cache key, so handing over the same mask
    // again does not rebuild the overlay. The repaint below happens regardless.
    if (mask.cacheKey() != maskImage_.cacheKey() || mask.isNull() != maskImage_.isNull()) {
        maskImage_ = mask;
        overlay_ = maskOverlay(mask);
    }
    update();
}

void MaskPaintingCanvas::setBrushSize(double brushSize) {
    // Measured in mask pixels; drawing multiplies it by displayScale().
    brushSize_ = brushSize;
    update();
}

void MaskPaintingCanvas::setCurrentTool(MaskTool tool) {
    currentTool_ = tool;
    update();
}

void MaskPaintingCanvas::setLoupeEnabled(bool enabled) {
    isLoupeEnabled_ = enabled;
    update();
}

void MaskPaintingCanvas::setLoupeMagnification(double magnification) {
    // Must be above zero, since drawLoupe divides by it.
    loupeMagnification_ = magnification;
    update();
}

QSize MaskPaintingCanvas::maskSize() const {
    // The prepared picture's size wins over the source's. Both coordinate conversions and the
    // finished mask rely on this one answer.
    if (!sourceImageCG_.isNull()) return sourceImageCG_.size();
    return sourceImage_.size();
}

// Fits the picture into the view less its inset, keeping the aspect ratio and centring it. In a
// view of 840 by 640 the room is 800 by 600; a picture of 1600 by 800 has aspect 2, wider than
// 1.33, so it becomes 800 by 400 at (20, 120). An empty rectangle means there is nothing to draw
// or hit.
QRectF MaskPaintingCanvas::imageRect() const {
    const QSize picture = maskSize();
    if (sourceImage_.isNull() || picture.isEmpty()) return {};
    const QRectF available = QRectF(rect()).adjusted(imageInset, imageInset, -imageInset, -imageInset);
    if (available.width() <= 0 || available.height() <= 0) return {};
    const qreal aspect = qreal(picture.width()) / picture.height();
    QSizeF fitted;
    if (aspect > available.width() / available.height()) {
        fitted = {available.width(), available.width() / aspect};
    } else {
        fitted = {aspect * available.height(), available.height()};
    }
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()};
}

double MaskPaintingCanvas::displayScale() const {
    const QRectF r = imageRect();
    // View points per mask pixel: 1600 pixels shown 800 wide give 0.5, so a brush of 60 is drawn
    // 30 wide. The fallback of 1 avoids dividing by an empty width.
    return r.isEmpty() ? 1.0 : r.width() / maskSize().width();
}

QPointF MaskPaintingCanvas::loupeCenter(QPointF pointer, QSizeF bounds) {
    // Above and to the right of the pointer, unless that leaves the view on the right or top.
    qreal x = pointer.x() + loupeOffset;
    // Suppose a radius of 60, an offset of 80 and a pointer at (350, 50) in a view of 400 by 300.
    // x = 430 would reach 490, so it flips to 270; y = -30 is above the top, so it flips to 130.
    if (bounds.width() < x + loupeRadius) x = pointer.x() - loupeOffset;
    qreal y = pointer.y() - loupeOffset;
    if (y - loupeRadius < 0) y = pointer.y() + loupeOffset;
    // A view too small for either side keeps the loupe's left and bottom edges inside.
    if (x - loupeRadius < 0) x = loupeRadius;
    // Checked last, so in a view shorter than the loupe the bottom edge holds and the top runs
    // over.
    if (y + loupeRadius > bounds.height()) y = bounds.height() - loupeRadius;
    return {x, y};
}

void MaskPaintingCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!painter.isActive()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look::color(look::SemanticColor::controlBackground, palette()));
    painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    if (sourceImage_.isNull()) return;

    const QRectF r = imageRect();
    if (r.isEmpty()) return;
    // From here on the order is back to front: picture, mask, unfinished stroke, cursor, and the
    // loupe above them all.
    painter.drawImage(r, sourceImage_);
    if (!overlay_.isNull()) painter.drawImage(r, overlay_);
    // The stroke is not part of the mask until the button is released, so it needs drawing
    // separately.
    if (isDrawing_) drawStroke(painter, brushSize_ * displayScale(), 0.4, 0.6);
    drawBrushCursor(painter, r);
    if (isLoupeEnabled_ && lastMouseLocation_ && r.contains(*lastMouseLocation_)) {
        drawLoupe(painter, *lastMouseLocation_, r);
    }
}

void MaskPaintingCanvas::drawStroke(QPainter& painter, qreal width, qreal opacityBrush, qreal opacityEraser) const {
    if (stroke_.empty()) return;
    QPainterPath path(toView(stroke_.front()));
    // The points are stored in mask pixels, so the stroke stays on its place in the picture if the
    // view is resized. As a single path, a translucent line does not darken where its segments
    // meet.
    for (std::size_t i = 1; i < stroke_.size(); ++i) path.lineTo(toView(stroke_[i]));
    painter.save();
    const qreal opacity = currentTool_ == MaskTool::brush ? opacityBrush : opacityEraser;
    painter.setPen(QPen(toolColor(currentTool_, opacity), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void MaskPaintingCanvas::drawBrushCursor(QPainter& painter, const QRectF& imageRect) const {
    if (!lastMouseLocation_ || !imageRect.contains(*lastMouseLocation_)) return;
    const QPointF at = *lastMouseLocation_;
    // Scaled like the stroke, so the ring shows the width that will be painted.
    const qreal diameter = brushSize_ * displayScale();
    // For a diameter of 40 the tool's ring covers 38 to 42 and the dark one 42 to 44, so they
    // touch without overlapping.
    if (currentTool_ == MaskTool::eraser) {
        // A faint dark edge keeps the white ring visible over light pictures.
        ring(painter, at, diameter + 3, look::color(look::SemanticColor::black, 0.25), 1);
    }
    ring(painter, at, diameter, toolColor(currentTool_, 0.5), 2);
    crosshair(painter, at, 6, toolColor(currentTool_, 0.5), 1);
}

void MaskPaintingCanvas::drawLoupe(QPainter& painter, QPointF pointer, const QRectF& imageRect) const {
    const qreal m = loupeMagnification_;
    const QPointF c = loupeCenter(pointer, size());
    const QRectF lens(c - QPointF(loupeRadius, loupeRadius), QSizeF(loupeSize, loupeSize));

    painter.save();
    // A soft shadow below and to the right, then the white disc the magnified picture lies on.
    const qreal blur = 8;
    QRadialGradient shadow(c + QPointF(2, 2), loupeRadius + blur);
    const QColor dark = look::color(look::SemanticColor::black, 0.4);
    shadow.setColorAt(0, dark);
    // Fully dark up to 8 points inside the lens edge, then fading to nothing 8 points outside it.
    shadow.setColorAt((loupeRadius - blur) / (loupeRadius + blur), dark);
    shadow.setColorAt(1, look::color(look::SemanticColor::black, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(c + QPointF(2, 2), loupeRadius + blur, loupeRadius + blur);
    painter.setBrush(look::color(look::SemanticColor::white));
    painter.drawEllipse(lens);

    QPainterPath lensShape;
    lensShape.addEllipse(lens);
    painter.setClipPath(lensShape);

    // Everything under the pointer, magnified m times around the loupe's centre: every
    // view point q lands on c + m (q − pointer). The picture and its mask are drawn
    // through the same mapping, so the overlay stays on its pixels up to the picture's edge.
    painter.save();
    // The last transform applies first: subtract the pointer, scale by m, add c. With m = 2,
    // pointer (100, 100) and c (180, 20), the point (110, 100) lands on (200, 20).
    painter.translate(c);
    painter.scale(m, m);
    painter.translate(-pointer);
    // The square around the pointer that fills the lens once magnified: a lens 120 wide at m = 3
    // sees 40 view points.
    const QRectF seen(pointer - QPointF(loupeRadius / m, loupeRadius / m), QSizeF(loupeSize / m, loupeSize / m));
    const QRectF shown = seen.intersected(imageRect);
    if (!shown.isEmpty()) {
        // Only the part of the picture the loupe shows is scaled.
        const auto source = [&](const QImage& image) {
            // Worked out for each image, because the picture and the overlay may differ in pixel
            // size.
            const qreal sx = image.width() / imageRect.width(), sy = image.height() / imageRect.height();
            return QRectF((shown.left() - imageRect.left()) * sx, (shown.top() - imageRect.top()) * sy,
                          shown.width() * sx, shown.height() * sy);
        };
        painter.drawImage(shown, sourceImage_, source(sourceImage_));
        if (!overlay_.isNull()) painter.drawImage(shown, overlay_, source(overlay_));
    }
    // The width is passed unmagnified, as the painter's scale already enlarges it.
    if (isDrawing_) drawStroke(painter, brushSize_ * displayScale(), 0.5, 0.7);
    painter.restore();

    crosshair(painter, c, 10, look::color(look::SemanticColor::white, 0.8), 1.5);
    // The scale has been undone by now, so m has to be multiplied in here. A brush of 60 at
    // display scale 0.5 and m = 2 gives a ring of 60.
    ring(painter, c, brushSize_ * m * displayScale(), toolColor(currentTool_, 0.6), 2);
    painter.restore();  // ends the clip

    // Drawn after the clip ends, which would otherwise cut off the rim's outer half.
    ring(painter, c, loupeSize, look::color(look::SemanticColor::white), 3);
    ring(painter, c, loupeSize + 3, look::color(look::SemanticColor::gray, 0.5), 1);
}

void MaskPaintingCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    const QPointF at = event->position();
    // A stroke has to begin on the picture, though it may leave it afterwards.
    if (sourceImage_.isNull() || !imageRect().contains(at)) return;
    lastMouseLocation_ = at;
    isDrawing_ = true;
    // A second point a tenth of a point away, so that a click leaves a round dot.
    stroke_ = {toMask(at), toMask(at + QPointF(0.1, 0.1))};
    update();
}

void MaskPaintingCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    lastMouseLocation_ = at;
    // For an empty rectangle toMask answers (0, 0), which would drag the stroke to the picture's
    // corner.
    if (isDrawing_ && !imageRect().isEmpty()) {
        // Also outside the picture: that part of the stroke falls outside the mask.
        stroke_.push_back(toMask(at));
    }
    update();
}

void MaskPaintingCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    if (!isDrawing_) return;
    isDrawing_ = false;
    // Must come before the clear, since it reads stroke_. The callback runs last, when the canvas
    // has already left its drawing state.
    const std::optional<QImage> mask = applyStrokeToMask();
    stroke_.clear();
    // With a new mask the owner's update redraws; without one the stroke must go now.
    if (mask && onStrokeCompleted_) {
        onStrokeCompleted_(*mask);
    } else {
        update();
    }
}

void MaskPaintingCanvas::leaveEvent(QEvent* event) {
    // Removes the cursor and the loupe; a stroke in progress is left untouched.
    lastMouseLocation_.reset();
    update();
    QWidget::leaveEvent(event);
}

std::optional<QImage> MaskPaintingCanvas::applyStrokeToMask() const {
    const QSize size = maskSize();
    if (sourceImage_.isNull() || size.isEmpty()) return std::nullopt;
    // Leaves maskImage_ unchanged and returns the result. The brush writes 255 and the eraser 0.
    return strokeIntoMask(maskImage_, size, stroke_, brushSize_, currentTool_ == MaskTool::brush ? 255 : 0);
}

QPointF MaskPaintingCanvas::toMask(QPointF view) const {
    const QRectF r = imageRect();
    const QSize size = maskSize();
    if (r.isEmpty()) return {};
    // With a picture of 1600 by 800 shown 800 by 400 at (20, 120), the view point (420, 320)
    // becomes (800, 400). Nothing is clamped: (10, 120) gives (-20, 0).
    return {(view.x() - r.left()) * size.width() / r.width(), (view.y() - r.top()) * size.height() / r.height()};
}

QPointF MaskPaintingCanvas::toView(QPointF mask) const {
    const QRectF r = imageRect();
    const QSize size = maskSize();
    if (size.isEmpty()) return {};
    // The inverse of toMask; here the mask's size is the divisor, hence the different guard above.
    return {r.left() + mask.x() * r.width() / size.width(), r.top() + mask.y() * r.height() / size.height()};
}

}  // namespace quorvane
