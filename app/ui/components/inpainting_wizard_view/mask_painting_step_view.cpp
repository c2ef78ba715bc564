#include "app/ui/components/inpainting_wizard_view/mask_painting_step_view.h"

#include <optional>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"
#include "app/ui/components/inpainting_wizard_view/step_header.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

MaskPaintingStepView::MaskPaintingStepView(Store store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), preview_(new MaskedAreaPreview(8)) {
    preview_->setMinimumSize(360, 270);
    preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* bulb = new QLabel;
    look::setSymbol(*bulb, QStringLiteral("lightbulb.fill"), QFontMetrics(look::font(look::TextStyle::caption)).height(),
                    look::SemanticColor::yellow);
    auto* hint = new QHBoxLayout;
    hint->setSpacing(6);
    hint->addStretch(1);
    hint->addWidget(bulb);
    hint->addWidget(look::styledLabel(
        QStringLiteral("Paint over the areas you want to regenerate. White areas will be replaced with new content."),
        look::TextStyle::caption, look::SemanticColor::secondary));
    hint->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(new StepHeader(Feature::WizardStep::paintMask));
    column->addWidget(preview_, 1);
    column->addLayout(hint);

    observation_ = store_.observe(
        [](const Feature::State& s) { return std::pair(s.sourceImage, s.maskImageCG); },
        [this](const std::pair<std::optional<SendableNSImage>, std::optional<SendableCGImage>>& shown) {
            preview_->setPicture(shown.first ? shown.first->image() : QImage());
            preview_->setMask(shown.second ? shown.second->image() : QImage());
        });
}

}  // namespace quorvane
