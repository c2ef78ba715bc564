#include "app/ui/components/inpainting_wizard_view/source_drop_zone.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/image_drop.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

namespace {
constexpr qreal cornerRadius = 16;
constexpr qreal outlineWidth = 3;
constexpr qreal dashLength = 10;  // on and off, in points
constexpr QSize largest{500, 350};
}  // namespace

SourceDropZone::SourceDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                               QWidget* parent)
    : QWidget(parent), onDrop_(std::move(onDrop)), browse_(new QPushButton(QStringLiteral("Browse Files"))) {
    setAcceptDrops(true);
    setMaximumSize(largest);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    look::setButtonStyle(*browse_, look::ButtonStyle::prominent);
    connect(browse_, &QPushButton::clicked, this, [onBrowse = std::move(onBrowse)] { onBrowse(); });

    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("photo.badge.plus"), 56, look::SemanticColor::secondary);
    auto* invitation = look::styledLabel(QStringLiteral("Drag and drop an image here"), look::TextStyle::headline);
    auto* orLabel = look::styledLabel(QStringLiteral("or"), look::TextStyle::body, look::SemanticColor::secondary);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(invitation, 0, Qt::AlignHCenter);
    column->addWidget(orLabel, 0, Qt::AlignHCenter);
    column->addWidget(browse_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QSize SourceDropZone::sizeHint() const { return largest; }

void SourceDropZone::setTargeted(bool targeted) {
    if (isTargeted_ == targeted) return;
    isTargeted_ = targeted;
    update();
}

void SourceDropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor fill = isTargeted_ ? look::color(look::SemanticColor::accent, 0.05) : QColor(Qt::transparent);
    const QColor outline =
        isTargeted_ ? look::color(look::SemanticColor::accent) : look::color(look::SemanticColor::secondary, 0.3);
    look::paintRoundedBox(painter, rect(), fill, cornerRadius);
    // The dashed outline, drawn inside the edge.
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(outline, outlineWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({dashLength / outlineWidth, dashLength / outlineWidth});  // in pen widths
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal half = outlineWidth / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), cornerRadius - half,
                            cornerRadius - half);
}

void SourceDropZone::dragEnterEvent(QDragEnterEvent* event) {
    // Only drags the zone would take light it up.
    if (imageDropKind(*event->mimeData()) == ImageDropKind::none) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setTargeted(true);
}

void SourceDropZone::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void SourceDropZone::dropEvent(QDropEvent* event) {
    setTargeted(false);
    if (handleImageDrop(*event->mimeData(), this, onDrop_)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

}  // namespace quorvane
