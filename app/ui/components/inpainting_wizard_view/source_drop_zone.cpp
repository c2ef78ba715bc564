/*
 * Shows a dashed, rounded box that invites the user to drop an image or browse for one. The base
 * class ImageDropTarget receives the drop callback, while the button calls the browse callback;
 * painting reads isTargeted() to choose the colours.
 */
#include "app/ui/components/inpainting_wizard_view/source_drop_zone.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

namespace {
constexpr qreal cornerRadius = 16;
constexpr qreal outlineWidth = 3;
constexpr qreal dashLength = 10;  // on and off, in points
// Serves as both size hint and maximum: the expanding policy lets the zone fill its space, but not
// beyond 500 × 350.
constexpr QSize largest{500, 350};
}  // namespace

SourceDropZone::SourceDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                               QWidget* parent)
    : ImageDropTarget(std::move(onDrop), parent), browse_(new QPushButton(QStringLiteral("Browse Files"))) {
    setMaximumSize(largest);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    look::setButtonStyle(*browse_, look::ButtonStyle::prominent);
    // The callback is moved into the connection and called without a check, so the caller has to
    // pass a non-empty function.
    connect(browse_, &QPushButton::clicked, this, [onBrowse = std::move(onBrowse)] { onBrowse(); });

    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("photo.badge.plus"), 56, look::SemanticColor::secondary);
    auto* invitation = look::styledLabel(QStringLiteral("Drag and drop an image here"), look::TextStyle::headline);
    auto* orLabel = look::styledLabel(QStringLiteral("or"), look::TextStyle::body, look::SemanticColor::secondary);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(16);
    // This stretch and the one at the end share the spare height equally, which keeps the content
    // centred.
    column->addStretch(1);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(invitation, 0, Qt::AlignHCenter);
    column->addWidget(orLabel, 0, Qt::AlignHCenter);
    column->addWidget(browse_, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QSize SourceDropZone::sizeHint() const { return largest; }

void SourceDropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // While targeted, the box gets a faint accent fill and a full accent outline; otherwise it has
    // no fill and a pale outline.
    const QColor fill = isTargeted() ? look::color(look::SemanticColor::accent, 0.05) : QColor(Qt::transparent);
    const QColor outline =
        isTargeted() ? look::color(look::SemanticColor::accent) : look::color(look::SemanticColor::secondary, 0.3);
    look::paintRoundedBox(painter, rect(), fill, cornerRadius);
    // Drawn after the fill, so the dashes lie on top of it.
    look::paintDashedOutline(painter, rect(), outline, outlineWidth, cornerRadius, dashLength);
}

}  // namespace quorvane
