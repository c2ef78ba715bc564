/*
 * Shows a help text in a popup window that a small icon button opens and closes. The constructor
 * builds the button and the hidden popover, whose height is worked out once from the wrapped text.
 * Clicks run togglePopover, which reads the popover's own visibility instead of keeping a flag and
 * places it anew at each opening. The popover has no parent widget, so hiding and deleting it
 * along with the button is done here by hand.
 */
#include "app/ui/components/generation_view/info_button.h"

#include <algorithm>

#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;

namespace {

constexpr int popoverWidth = 280;
constexpr int popoverPadding = 12;

}  // namespace

InfoButton::InfoButton(const QString& text, QWidget* parent)
    : QPushButton(parent),
      text_(text),
      popover_(new QFrame(nullptr, Qt::Popup)) {
    setObjectName(QStringLiteral("infoButton"));
    look::setButtonStyle(*this, look::ButtonStyle::plain);
    setIcon(look::icon(QStringLiteral("info.circle"), SemanticColor::secondary));
    const int side = fontMetrics().height();
    setIconSize(QSize(side, side));
    setFixedSize(side + 2, side + 2);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    look::addFocusRing(*this, (side + 2) / 2.0);
    setAccessibleName(QStringLiteral("Info"));
    setAccessibleDescription(text_);  // what the popover shows, for a screen reader

    // A click on the button while the popover is open only closes it.
    popover_->setAttribute(Qt::WA_NoMouseReplay);
    popover_->setObjectName(QStringLiteral("infoPopover"));
    popover_->setFrameShape(QFrame::StyledPanel);
    popover_->setStyleSheet(
        QStringLiteral("QFrame#infoPopover { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(look::css(SemanticColor::controlBackground), look::css(SemanticColor::separator, 1.3)));
    auto* label = look::styledLabel(text_, look::TextStyle::callout, SemanticColor::primary, popover_);
    label->setObjectName(QStringLiteral("infoText"));
    label->setWordWrap(true);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(popoverPadding, popoverPadding, popoverPadding, popoverPadding);
    layout->addWidget(label);
    popover_->setFixedWidth(popoverWidth);
    // Wrapped text needs more height the narrower it is, so the height is asked for at the fixed
    // width. heightForWidth gives -1 when the layout has no such dependence, and the size hint is
    // used then.
    popover_->setFixedHeight(popover_->heightForWidth(popoverWidth) > 0 ? popover_->heightForWidth(popoverWidth)
                                                                        : popover_->sizeHint().height());

    connect(this, &QPushButton::clicked, this, &InfoButton::togglePopover);
}

InfoButton::~InfoButton() { delete popover_; }

bool InfoButton::isPopoverShown() const { return popover_->isVisible(); }

void InfoButton::hideEvent(QHideEvent* event) {
    // The popover is a window of its own, so it would stay up when the button or an ancestor is
    // hidden.
    popover_->hide();
    QPushButton::hideEvent(event);
}

void InfoButton::togglePopover() {
    if (popover_->isVisible()) {
        popover_->hide();
        return;
    }
    // Hangs from the button's bottom edge, centred under it, kept on the screen.
    QPoint origin = mapToGlobal(QPoint(width() / 2 - popoverWidth / 2, height() + 4));
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // On a screen spanning 0 to 1919 the left edge is held between 0 and 1639. The inner max
        // keeps the upper bound from falling below the lower one on a screen narrower than the
        // popover, which std::clamp does not allow.
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - popoverWidth)));
    }
    popover_->move(origin);
    popover_->show();
}

}  // namespace quorvane
