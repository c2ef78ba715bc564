/*
 * Builds the closing page once, in the constructor, and then lets two store observations fill it:
 * one for the source picture, one for the mask. The source feeds both previews, the mask only the
 * masked area. Nothing is written to the state from here except by the Done button, which sends a
 * single action.
 */
#include "app/ui/components/inpainting_wizard_view/generate_step_view.h"

#include <optional>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/inpainting_wizard_view/masked_area_preview.h"
#include "app/ui/components/inpainting_wizard_view/rounded_picture.h"
#include "app/ui/components/inpainting_wizard_view/step_header.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using Feature = InpaintingWizardFeature;

namespace {

constexpr int previewSize = 180;
constexpr qreal previewRadius = 8;

/// A preview over its caption.
QWidget* captioned(QWidget* preview, const QString& caption) {
    // The box has no parent yet; the layout it is later added to gives it one.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(preview, 0, Qt::AlignHCenter);
    column->addWidget(look::styledLabel(caption, look::TextStyle::subheadline, look::SemanticColor::secondary), 0,
                      Qt::AlignHCenter);
    return box;
}

}  // namespace

// The member initialisers leave sourceColumn_ unset. The body assigns it before the source
// observation is made, whose handler uses it.
GenerateStepView::GenerateStepView(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      sourcePicture_(new RoundedPicture(previewRadius, {previewSize, previewSize})),
      maskedArea_(new MaskedAreaPreview({.radius = previewRadius})),
      done_(new QPushButton(look::icon(QStringLiteral("checkmark.circle.fill"), look::SemanticColor::white),
                            QStringLiteral("Done"))) {
    sourcePicture_->setFixedSize(previewSize, previewSize);
    maskedArea_->setFixedSize(previewSize, previewSize);
    setPictureShadow(*sourcePicture_, 0.33, 2);
    setPictureShadow(*maskedArea_, 0.33, 2);
    // Kept as a member so that the picture and its caption are hidden together. The masked area's
    // column is not kept, as it stays visible.
    sourceColumn_ = captioned(sourcePicture_, QStringLiteral("Source Image"));

    auto* arrow = new QLabel;
    // The arrow is as tall as one line of the title font, so it follows that font's size.
    look::setSymbol(*arrow, QStringLiteral("arrow.right"), QFontMetrics(look::font(look::TextStyle::title)).height(),
                    look::SemanticColor::secondary);

    auto* previews = new QHBoxLayout;
    previews->setSpacing(32);
    // The equal stretches at both ends keep the row centred, also when the source column is hidden
    // and only the arrow and the masked area remain.
    previews->addStretch(1);
    previews->addWidget(sourceColumn_, 0, Qt::AlignVCenter);
    previews->addWidget(arrow, 0, Qt::AlignVCenter);
    previews->addWidget(captioned(maskedArea_, QStringLiteral("Masked Area")), 0, Qt::AlignVCenter);
    previews->addStretch(1);

    auto* note = look::styledLabel(QStringLiteral("After clicking Done, write or change your prompt in the main view."),
                                   look::TextStyle::callout, look::SemanticColor::secondary);
    note->setAlignment(Qt::AlignHCenter);

    look::setButtonStyle(*done_, look::ButtonStyle::prominent);
    done_->setFixedWidth(200);
    // Read after the button style is set, so that any effect the style has on the size hint is
    // counted. A hint of 30 gives a minimum height of 46.
    done_->setMinimumHeight(done_->sizeHint().height() + 16);  // the large control size
    done_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    connect(done_, &QPushButton::clicked, this, [this] { store_.send(Feature::StartGenerationTapped{}); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(24);
    column->addWidget(new StepHeader(Feature::WizardStep::generate));
    column->addStretch(1);
    column->addLayout(previews);
    column->addStretch(1);
    auto* closing = new QVBoxLayout;
    closing->setSpacing(16);  // the note's 8 points below it and the button's 8 above
    closing->addWidget(note);
    closing->addWidget(done_, 0, Qt::AlignHCenter);
    column->addLayout(closing);

    // Without a source the column is hidden and both previews get a null image, so that no earlier
    // picture lingers in either.
    sourceObservation_ = store_.observe([](const Feature::State& s) { return s.sourceImage; },
                                        [this](const std::optional<SendableNSImage>& source) {
                                            sourceColumn_->setVisible(source.has_value());
                                            const QImage picture = source ? source->image() : QImage();
                                            sourcePicture_->setImage(picture);
                                            maskedArea_->setPicture(picture);
                                        });
    // Observed apart from the source, so a new mask does not set the source picture again. A
    // missing mask is passed on as a null image.
    maskObservation_ = store_.observe(
        [](const Feature::State& s) { return s.maskDisplayImage; },
        [this](const std::optional<SendableNSImage>& mask) { maskedArea_->setMask(mask ? mask->image() : QImage()); });
}

}  // namespace quorvane
