#include "app/ui/components/generation_view/generation_view.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/components/generation_view/generate_button.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "app/ui/components/generation_view/prompt_section.h"
#include "app/ui/look/divider.h"

namespace quorvane {

namespace {

constexpr int formWidth = 400;
constexpr int defaultPadding = 16;

}  // namespace

GenerationView::GenerationView(GenerationViewStore store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), prompt_(new PromptSection(store_)),
      generate_(new GenerateButton(store_)), preview_(new PreviewSection(store_)) {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("generationForm"));
    auto* sections = new QVBoxLayout(form);
    sections->setContentsMargins(defaultPadding, defaultPadding, defaultPadding, defaultPadding);
    sections->setSpacing(20);
    sections->addWidget(prompt_);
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
}

}  // namespace quorvane
