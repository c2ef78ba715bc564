#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"

#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/inpainting_wizard_view.h"

namespace quorvane {

using Wizard = InpaintingWizardFeature;
using Presentation = kit::store::PresentationAction<Wizard::Action>;

namespace {

InpaintingWizardView::Store wizardStore(const GenerationViewStore& store) {
    return store.scope<Wizard::State, Wizard::Action>(
        [](const GenerationFeature::State& state) { return state.inpaintingWizard.get(); },
        [](Wizard::Action action) {
            return GenerationFeature::Action(
                GenerationFeature::InpaintingWizard{Presentation::presented(std::move(action))});
        });
}

}  // namespace

InpaintingWizardSheet::InpaintingWizardSheet(GenerationViewStore store, QWidget* parent)
    : QDialog(parent),
      store_(std::move(store)),
      wizard_(new InpaintingWizardView(wizardStore(store_))) {
    setObjectName(QStringLiteral("inpaintingWizardSheet"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window takes the wizard's bounds too: maximized, it stops at the wizard's
    // largest size instead of leaving a blank band beside it.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    layout->addWidget(wizard_);
    // It opens within the screen, whose smaller sizes (a scaled display) would
    // otherwise put the footer's buttons below its edge.
    QSize size = wizard_->sizeHint();
    if (const QScreen* screen = parent ? parent->screen() : this->screen())
        size = size.boundedTo(screen->availableGeometry().size());
    resize(size.expandedTo(wizard_->minimumSize()));
    if (parent) addActions(parent->window()->actions());
}

void InpaintingWizardSheet::reject() { closeThen({}); }

void InpaintingWizardSheet::closeThen(std::function<void()> then) {
    wizard_->requestClose([this, then = std::move(then)] {
        store_.send(GenerationFeature::Action(GenerationFeature::InpaintingWizard{Presentation::dismiss()}));
        if (then) then();
    });
}

}  // namespace quorvane
