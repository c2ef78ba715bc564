/*
 * Builds the closing onboarding page once, as a scrolling column, and afterwards changes only its
 * model summary. The constructor makes the summary's symbol and text empty, places them in a
 * tinted box, and ends by filling them through setSelectedModel, the same method the owner calls
 * when the choice changes. The button only forwards its click to the callback it was given; the
 * page itself keeps no model.
 */
#include "app/ui/components/onboarding_view/ready_step.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/onboarding_view/tip_row.h"
#include "app/ui/look/centered_row.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/scroll_page.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

// `onComplete` must not be empty: the click handler calls it without a check.
ReadyStep::ReadyStep(std::function<void()> onComplete, QWidget* parent)
    : QWidget(parent),
      summarySymbol_(new QLabel),
      summaryText_(look::styledLabel(QString(), TextStyle::callout)) {
    summaryText_->setObjectName(QStringLiteral("modelSummary"));

    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("checkmark.circle.fill"), 56, SemanticColor::green);
    auto* title = look::styledLabel(QStringLiteral("You're All Set!"), TextStyle::title, QFont::Bold);
    auto* description = look::styledLabel(
        QStringLiteral("Just type what you want to see and click Generate. The model will download on first use."),
        TextStyle::callout, SemanticColor::secondary);
    // Wrapping lets the text fit the width of 380 given to its row below, and the alignment
    // centres each wrapped line.
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);

    // The box is the parent of its layout, so the two summary labels become its children and are
    // deleted with it.
    auto* summary = new look::RoundedBox(look::color(SemanticColor::accent, 0.1), 8);
    auto* summaryRow = new QHBoxLayout(summary);
    summaryRow->setContentsMargins(10, 10, 10, 10);
    summaryRow->addWidget(summarySymbol_);
    summaryRow->addWidget(summaryText_);

    auto* tips = new look::RoundedBox(look::color(SemanticColor::controlBackground), 10);
    auto* tipsColumn = new QVBoxLayout(tips);
    tipsColumn->setContentsMargins(12, 12, 12, 12);
    tipsColumn->setSpacing(6);
    tipsColumn->addWidget(look::styledLabel(QStringLiteral("Quick Tips"), TextStyle::subheadline, QFont::DemiBold), 0,
                          Qt::AlignHCenter);
    auto* tipList = new QVBoxLayout;
    tipList->setSpacing(4);
    // The tips are plain UTF-8 literals, turned into QString one by one; another tip needs only
    // another entry in this list.
    for (const char* tip : {"Be specific: \"a red cat on a sunny beach\" works better than just \"cat\"",
                            "Press Ctrl+G to generate quickly",
                            // Auto-save starts off: only a saved image is kept.
                            "Click Save to Gallery to keep an image, or turn on automatic saving in Settings"}) {
        tipList->addWidget(new TipRow(QString::fromUtf8(tip)));
    }
    tipsColumn->addLayout(tipList);

    auto* getStarted = new QPushButton(QStringLiteral("Get Started"));
    getStarted->setObjectName(QStringLiteral("getStartedButton"));
    look::setButtonStyle(*getStarted, look::ButtonStyle::prominent);
    getStarted->setFixedWidth(180);
    // The lambda holds its own copy of the callback, since the constructor's parameter is gone by
    // the time of a click.
    connect(getStarted, &QPushButton::clicked, this, [onComplete] { onComplete(); });

    // The column is laid out on a separate widget, not on the page, because the page's own area
    // goes to the scrolling container that takes this widget in.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(16);
    column->addSpacing(20);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addLayout(look::centeredRow(description, 380));
    column->addWidget(summary, 0, Qt::AlignHCenter);
    column->addLayout(look::centeredRow(tips, 400));
    column->addWidget(getStarted, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    // Takes up the height left over in a tall window, so the content stays together at the top.
    column->addStretch(1);

    // Every stop on the page shows its focus; the scrolling area is none.
    look::setScrollingContent(*this, content, look::ScrollFocus::controlsOnly);

    // Gives the summary a symbol and text before the owner has named a model.
    setSelectedModel(ModelVariant::quantized8bit);
}

void ReadyStep::setSelectedModel(ModelVariant model) {
    // Two-way choice: a model other than quantized8bit is shown as "Full Model" with the sparkles
    // symbol.
    const bool quantized = model == ModelVariant::quantized8bit;
    look::setSymbol(*summarySymbol_, quantized ? QStringLiteral("bolt.fill") : QStringLiteral("sparkles"), 16,
                    SemanticColor::accent);
    summaryText_->setText(QStringLiteral("Using: ") +
                          (quantized ? QStringLiteral("8-bit Model") : QStringLiteral("Full Model")));
}

}  // namespace quorvane
