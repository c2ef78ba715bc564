/*
 * Lays out the close button, the step items and the lines between them, and recolours the items
 * and lines when the step changes. Both ways of closing, the button and Escape, end in the same
 * onClose_ callback; nothing is closed here. The constructor fills the item and connector arrays
 * before it calls setCurrentStep, which walks both without null checks.
 */
#include "app/ui/components/inpainting_wizard_view/wizard_header.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QShortcut>

#include "app/ui/components/inpainting_wizard_view/step_indicator_item.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/text_style.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using WizardStep = InpaintingWizardFeature::WizardStep;

namespace {
/// The close button's square, mirrored on the right so the indicator stays centred.
constexpr int closeSize = 28;
}  // namespace

WizardHeader::WizardHeader(WizardStep currentStep, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      onClose_(std::move(onClose)),
      close_(new QPushButton) {
    look::setButtonStyle(*close_, look::ButtonStyle::plain);
    const int symbolSize = QFontMetrics(look::font(look::TextStyle::title3)).height();
    close_->setIcon(look::icon(QStringLiteral("xmark"), look::SemanticColor::secondary));
    close_->setIconSize({symbolSize, symbolSize});
    close_->setFixedSize(closeSize, closeSize);
    close_->setToolTip(QStringLiteral("Close wizard"));
    close_->setAccessibleName(QStringLiteral("Close wizard"));
    // Return in the sheet never closes it: the close button takes Space or a click only.
    close_->setAutoDefault(false);
    close_->setCursor(Qt::PointingHandCursor);
    // onClose_ is called without a test, so the caller must pass a callable; an empty
    // std::function would throw on the call.
    connect(close_, &QPushButton::clicked, this, [this] { onClose_(); });
    // Escape closes from anywhere in the sheet, before a dialog around it would.
    auto* escape = new QShortcut(QKeySequence::Cancel, this);
    // Window scope makes the key work whichever widget of the active window has the focus, not
    // just inside this header.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { onClose_(); });

    auto* indicator = new QHBoxLayout;
    indicator->setSpacing(8);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i] = new StepIndicatorItem(WizardStep::allCases[i], currentStep);
        indicator->addWidget(items_[i], 0, Qt::AlignVCenter);
        // Connector i follows item i, so there is one fewer: items 0 and 1 are each followed by a
        // line, item 2 by none.
        if (i < connectors_.size()) {
            // Transparent for now; setCurrentStep at the end of the constructor gives the line its
            // real fill.
            connectors_[i] = new look::RoundedBox(Qt::transparent, 0);
            connectors_[i]->setFixedSize(24, 2);
            indicator->addWidget(connectors_[i], 0, Qt::AlignVCenter);
        }
    }

    auto* balance = new QWidget;
    balance->setFixedSize(closeSize, closeSize);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(close_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addLayout(indicator);
    row->addStretch(1);
    row->addWidget(balance, 0, Qt::AlignVCenter);

    setCurrentStep(currentStep);
}

void WizardHeader::setCurrentStep(WizardStep currentStep) {
    for (StepIndicatorItem* item : items_) item->setCurrentStep(currentStep);
    for (std::size_t i = 0; i < connectors_.size(); ++i) {
        // A line is green once the step before it is done: at raw value 1, connector 0 is green
        // and connector 1 stays faint; at 0 both are faint.
        const bool done = static_cast<int>(i) < currentStep.rawValue();
        // Kept beside the box so that connectorColor can report the fill.
        connectorColors_[i] =
            done ? look::color(look::SemanticColor::green) : look::color(look::SemanticColor::secondary, 0.3);
        connectors_[i]->setFill(connectorColors_[i]);
    }
}

// The index is not checked; it must be 0 or 1.
QColor WizardHeader::connectorColor(int index) const { return connectorColors_[index]; }

}  // namespace quorvane
