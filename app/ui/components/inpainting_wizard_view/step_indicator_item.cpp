/*
 * Draws one wizard step as a circle over a title, with its look derived from comparing the step's
 * raw value with the current step's. The item holds both steps; the nested circle widget keeps a
 * reference to the item and asks it for phase and fill at paint time. A change of step therefore
 * goes through setCurrentStep, which recolours the title and schedules the circle's repaint.
 */
#include "app/ui/components/inpainting_wizard_view/step_indicator_item.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/wizard_step_text.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

namespace {
constexpr int circleSize = 32;
}  // namespace

/// The filled circle with its check mark or number.
class StepIndicatorItem::Circle : public QWidget {
public:
    // The reference stays valid because the circle becomes a child of the item it refers to. Only
    // the reference is stored here, as the item is still being constructed.
    explicit Circle(const StepIndicatorItem& item) : item_(item) { setFixedSize(circleSize, circleSize); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(item_.circleColor());
        painter.drawEllipse(rect());
        if (item_.phase() == Phase::done) {
            const int size = QFontMetrics(look::font(look::TextStyle::caption)).height();
            const QPixmap mark = look::symbolPixmap(QStringLiteral("checkmark"), size,
                                                    look::color(look::SemanticColor::white), devicePixelRatioF());
            // Centres the mark by its logical size: with a font height of 14 it starts at (32 -
            // 14) / 2 = 9 on both axes.
            painter.drawPixmap((width() - size) / 2, (height() - size) / 2, mark);
            return;
        }
        painter.setFont(look::font(look::TextStyle::caption, QFont::DemiBold));
        painter.setPen(
            look::color(item_.phase() == Phase::current ? look::SemanticColor::white : look::SemanticColor::secondary));
        // Raw values count from 0 and the user's steps from 1, so raw value 0 is drawn as "1".
        painter.drawText(rect(), Qt::AlignCenter, QString::number(item_.step_.rawValue() + 1));
    }

private:
    const StepIndicatorItem& item_;
};

StepIndicatorItem::StepIndicatorItem(InpaintingWizardFeature::WizardStep step,
                                     InpaintingWizardFeature::WizardStep currentStep, QWidget* parent)
    : QWidget(parent),
      step_(step),
      currentStep_(currentStep),
      circle_(new Circle(*this)),
      title_(look::styledLabel(wizardStepTitle(step), look::TextStyle::caption2)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(circle_, 0, Qt::AlignHCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    setCurrentStep(currentStep);
}

// currentStep_ has to be stored first, since phase() reads it for the title colour and again when
// the circle repaints.
void StepIndicatorItem::setCurrentStep(InpaintingWizardFeature::WizardStep currentStep) {
    currentStep_ = currentStep;
    look::setTextColor(*title_,
                       phase() == Phase::current ? look::SemanticColor::primary : look::SemanticColor::secondary);
    circle_->update();
}

// With the current raw value at 1, step 0 is done, step 1 is current and step 2 is upcoming. Going
// back turns a done step into an upcoming one again.
StepIndicatorItem::Phase StepIndicatorItem::phase() const {
    if (step_.rawValue() < currentStep_.rawValue()) return Phase::done;
    if (step_.rawValue() == currentStep_.rawValue()) return Phase::current;
    return Phase::upcoming;
}

QColor StepIndicatorItem::circleColor() const {
    switch (phase()) {
        case Phase::done: return look::color(look::SemanticColor::green);
        case Phase::current: return look::color(look::SemanticColor::accent);
        case Phase::upcoming: return look::color(look::SemanticColor::controlBackground);
    }
    // Reached only for a value outside the enumerators; the result is then an invalid QColor.
    return {};
}

}  // namespace quorvane
