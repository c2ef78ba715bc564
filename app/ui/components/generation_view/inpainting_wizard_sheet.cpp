#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"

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
    layout->addWidget(wizard_);
    resize(wizard_->sizeHint());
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
