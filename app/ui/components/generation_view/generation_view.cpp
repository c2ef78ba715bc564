#include "app/ui/components/generation_view/generation_view.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/base_model_section.h"
#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/error_alert.h"
#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/guide_image_section.h"
#include "app/ui/components/generation_view/inpainting_section.h"
#include "app/ui/components/generation_view/inpainting_wizard_sheet.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/prompt_text_view.h"
#include "app/ui/components/generation_view/style_import_sheet.h"
#include "app/ui/components/generation_view/style_section.h"
#include "app/ui/look/divider.h"
#include "app/ui/look/toggle_switch.h"

namespace quorvane {

using Action = GenerationFeature::Action;
using State = GenerationFeature::State;

namespace {

constexpr int defaultPadding = 16;
constexpr int sectionSpacing = 20;

/// A sheet closed by the state: hidden now, deleted once control is back in the
/// event loop (its own button may be what led here).
template <class Sheet>
void closeSheet(Sheet*& sheet) {
    if (!sheet) return;
    sheet->hide();
    sheet->deleteLater();
    sheet = nullptr;
}

}  // namespace

GenerationView::GenerationView(GenerationViewStore store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      prompt_(new PromptSection(store_)),
      style_(new StyleSection(store_)),
      inpainting_(new InpaintingSection(store_)),
      guide_(new GuideImageSection(store_)),
      turboGroup_(new QWidget),
      dimensions_(new DimensionsSection(store_)),
      moreOptions_(new MoreOptionsGroup(store_)),
      generate_(new GenerateButton(store_)),
      preview_(new PreviewSection(store_)),
      alert_(new ErrorAlert([this] { store_.send(Action(GenerationFeature::DismissError{})); }, this)) {
    // A focus handed to the panel (a switch made by the app, "Use Prompt") goes to the prompt.
    setFocusProxy(prompt_->editor()->editor());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeForm());
    layout->addWidget(look::divider(Qt::Vertical));
    layout->addWidget(preview_, 1);

    turboShown_ = store_.observe([](const State& state) { return state.selectedModel.isBase(); },
                                 [this](bool isBase) {
                                     // A focus in the sections that go would pass to the next control
                                     // (the size menu, whose wheel would then change the size under a
                                     // scrolling pointer): it goes to the switch that made them go.
                                     const QWidget* focused = window()->focusWidget();
                                     const bool focusGoes = isBase && focused && turboGroup_->isAncestorOf(focused);
                                     turboGroup_->setVisible(!isBase);
                                     if (focusGoes)
                                         moreOptions_->baseModelSection()->baseSwitch()->setFocus(Qt::OtherFocusReason);
                                     // The sections coming or going move the switch below them: the
                                     // switch just used (focused, or under the pointer) is scrolled
                                     // back into view once laid out.
                                     QTimer::singleShot(0, pane_, [this] {
                                         QWidget* used = moreOptions_->baseModelSection()->baseSwitch();
                                         if (used->isVisible() && (used->hasFocus() || used->underMouse()))
                                             pane_->ensureWidgetVisible(used);
                                     });
                                 });
    errorShown_ = store_.observe([](const State& state) { return state.errorMessage; },
                                 [this](const std::optional<std::string>& message) { alert_->present(message); });
    importSheetShown_ = store_.observe([](const State& state) { return state.isShowingStyleImportSheet; },
                                       [this](bool showing) { presentImportSheet(showing); });
    // Keyed by the presentation, so a wizard replaced by a new one gets a new sheet.
    wizardShown_ = store_.observe([](const State& state) { return state.inpaintingWizard.cancelId(); },
                                  [this](const std::optional<kit::store::CancelID>& presentation) {
                                      closeSheet(wizardSheet_);
                                      presentWizard(presentation.has_value());
                                  });
}

QWidget* GenerationView::makeForm() {
    auto* turbo = new QVBoxLayout(turboGroup_);
    turbo->setContentsMargins(0, 0, 0, 0);
    turbo->setSpacing(sectionSpacing);
    for (QWidget* part : std::initializer_list<QWidget*>{look::divider(), style_, look::divider(), inpainting_,
                                                         look::divider(), guide_, look::divider()}) {
        turbo->addWidget(part);
    }

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("generationForm"));
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    sections->setSpacing(sectionSpacing);
    sections->addWidget(prompt_);
    sections->addWidget(turboGroup_);
    sections->addWidget(dimensions_);
    sections->addWidget(moreOptions_);
    sections->addStretch(1);  // the form keeps to the top of a tall pane

    pane_ = new QScrollArea;
    pane_->setObjectName(QStringLiteral("generationFormPane"));
    pane_->setWidget(form);
    pane_->setWidgetResizable(true);
    // Tab goes from control to control, and the pane follows the focus.
    pane_->setFocusPolicy(Qt::NoFocus);
    pane_->setFrameShape(QFrame::NoFrame);
    pane_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The generate button, with its progress line and Cancel, stays in view under
    // the scrolling sections at every window height.
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("generationFormFooter"));
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    footerLayout->addWidget(generate_);

    auto* left = new QWidget;
    left->setObjectName(QStringLiteral("generationLeftPane"));
    auto* column = new QVBoxLayout(left);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pane_, 1);
    column->addWidget(look::divider());
    column->addWidget(footer);
    left->setFixedWidth(formWidth);
    setMinimumWidth(minimumWidth);
    return left;
}

void GenerationView::presentImportSheet(bool showing) {
    if (!showing) {
        closeSheet(importSheet_);
    } else if (!importSheet_) {
        importSheet_ = new StyleImportSheet(store_, this);
        importSheet_->open();
    }
}

void GenerationView::presentWizard(bool presented) {
    if (!presented) return;
    wizardSheet_ = new InpaintingWizardSheet(store_, this);
    wizardSheet_->open();
}

void GenerationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window coming back from being minimised is no new appearance of the panel.
    if (!event->spontaneous()) store_.send(Action(GenerationFeature::LoadLoraCatalog{}));
}

}  // namespace quorvane
