/*
 * Switches the inpainting part of the form between an invitation and the summary of a finished
 * set-up. Both are built at once and stay alive; one observed yes-or-no value decides which is
 * visible. The button only sends the action that asks for the wizard, so the switch comes when the
 * state reports a configured set-up, not on the click.
 */
#include "app/ui/components/generation_view/inpainting_section.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/inpainting_configured_summary.h"
#include "app/ui/components/generation_view/section_title_row.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;
using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

// The summary is built from store_, not from the parameter, which has already been moved from.
// This works because store_ is declared before summary_, and members are initialized in
// declaration order.
InpaintingSection::InpaintingSection(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      title_(new SectionTitleRow(QStringLiteral("paintbrush.fill"), QStringLiteral("Inpaint"),
                                 QStringLiteral("Regenerate specific areas of an image. Paint a mask over the "
                                                "areas you want to change, then generate with your prompt."))),
      invitation_(new QWidget),
      editImage_(new QPushButton(look::icon(QStringLiteral("wand.and.stars"), SemanticColor::white),
                                 QStringLiteral("Edit an Image"))),
      summary_(new InpaintingConfiguredSummary(store_)) {
    editImage_->setObjectName(QStringLiteral("editAnImageButton"));
    look::setButtonStyle(*editImage_, look::ButtonStyle::prominent);
    editImage_->setCursor(Qt::PointingHandCursor);
    connect(editImage_, &QPushButton::clicked, this,
            [this] { store_.send(Action(GenerationFeature::ShowInpaintingWizard{})); });

    auto* invitation = new QVBoxLayout(invitation_);
    invitation->setContentsMargins(0, 0, 0, 0);
    invitation->setSpacing(12);
    invitation->addWidget(look::styledLabel(QStringLiteral("Transform your images with AI"), TextStyle::subheadline,
                                            SemanticColor::secondary),
                          0, Qt::AlignHCenter);
    invitation->addWidget(editImage_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // The title stays in both states. A hidden widget takes no room in the layout, so whichever of
    // the other two is shown sits directly under it.
    layout->addWidget(title_);
    layout->addWidget(invitation_);
    layout->addWidget(summary_);

    configured_ = store_.observe([](const State& state) { return state.hasInpaintingConfigured(); },
                                 [this](bool configured) {
                                     // The two flags are opposites, so the invitation and the
                                     // summary are not left showing together.
                                     invitation_->setVisible(!configured);
                                     summary_->setVisible(configured);
                                 });
}

}  // namespace quorvane
