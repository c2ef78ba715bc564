#include "app/ui/components/generation_view/generation_view.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/dimensions_section.h"
#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/more_options_group.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/components/generation_view/style_import_sheet.h"
#include "app/ui/components/generation_view/style_section.h"
#include "app/ui/look/divider.h"

namespace quorvane {

namespace {

constexpr int formWidth = 400;
constexpr int defaultPadding = 16;

}  // namespace

GenerationView::GenerationView(GenerationViewStore store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), prompt_(new PromptSection(store_)),
      style_(new StyleSection(store_)), turboGroup_(new QWidget), dimensions_(new DimensionsSection(store_)),
      moreOptions_(new MoreOptionsGroup(store_)), generate_(new GenerateButton(store_)),
      preview_(new PreviewSection(store_)) {
    auto* turbo = new QVBoxLayout(turboGroup_);
    turbo->setContentsMargins(0, 0, 0, 0);
    turbo->setSpacing(20);
    turbo->addWidget(look::divider());
    turbo->addWidget(style_);
    turbo->addWidget(look::divider());

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("generationForm"));
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    sections->setSpacing(20);
    sections->addWidget(prompt_);
    sections->addWidget(turboGroup_);
    sections->addWidget(dimensions_);
    sections->addWidget(moreOptions_);
    sections->addWidget(look::divider());
    sections->addWidget(generate_);
    sections->addStretch(1);  // the form keeps to the top of a tall pane

    auto* pane = new QScrollArea;
    pane->setObjectName(QStringLiteral("generationFormPane"));
    pane->setWidget(form);
    pane->setWidgetResizable(true);
    pane->setFrameShape(QFrame::NoFrame);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pane->setFixedWidth(formWidth);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pane);
    layout->addWidget(look::divider(Qt::Vertical));
    layout->addWidget(preview_, 1);

    turboShown_ = store_.observe([](const GenerationFeature::State& state) { return state.selectedModel.isBase(); },
                                 [this](bool isBase) { turboGroup_->setVisible(!isBase); });
    importSheetShown_ = store_.observe(
        [](const GenerationFeature::State& state) { return state.isShowingStyleImportSheet; },
        [this](bool showing) {
            if (showing && !importSheet_) {
                importSheet_ = new StyleImportSheet(store_, this);
                importSheet_->open();
            } else if (!showing && importSheet_) {
                // Deleted later: the sheet's own button may be what closed it.
                importSheet_->hide();
                importSheet_->deleteLater();
                importSheet_ = nullptr;
            }
        });
}

}  // namespace quorvane
