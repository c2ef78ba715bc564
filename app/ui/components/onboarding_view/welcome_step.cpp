/*
 * Builds a fixed page of symbol, title, subtitle and description in one centred column; it has no
 * state and sends nothing, so its owner only has to show it.
 */
#include "app/ui/components/onboarding_view/welcome_step.h"

#include <QVBoxLayout>

#include "app/ui/look/centered_row.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

WelcomeStep::WelcomeStep(QWidget* parent) : QWidget(parent) {
    auto* symbol = new QLabel;
    look::setSymbol(*symbol, QStringLiteral("wand.and.stars"), 72, SemanticColor::accent);
    auto* title = look::styledLabel(QStringLiteral("Welcome to Quorvane"), TextStyle::largeTitle, QFont::Bold);
    auto* subtitle = look::styledLabel(QStringLiteral("Text to image, on your own computer"), TextStyle::title2, SemanticColor::secondary);
    auto* description = look::styledLabel(
        QStringLiteral("Turn your ideas into beautiful images. Just describe what you want to see, "
                       "and let your computer do the rest."),
        TextStyle::body, SemanticColor::secondary);
    // Wrapping goes with the width of 400 set for this text's row below; the alignment centres the
    // lines inside the label, while the row centres the label in the page.
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(24);
    // This stretch and the equal one at the end share the spare height, which keeps the group in
    // the vertical middle.
    column->addStretch(1);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(subtitle, 0, Qt::AlignHCenter);
    column->addLayout(look::centeredRow(description, 400));
    column->addStretch(1);
}

}  // namespace quorvane
