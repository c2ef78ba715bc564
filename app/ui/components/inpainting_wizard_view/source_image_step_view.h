#pragma once
// The wizard's first page: choose the picture to edit, by drop or "Browse Files".
// While the wizard prepares it a progress line shows; then the picture with its
// size (and its prepared size when it was scaled down) and "Choose Different Image".

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QPushButton;

namespace quorvane {

class RoundedPicture;
class SourceDropZone;

class SourceImageStepView : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit SourceImageStepView(Store store, QWidget* parent = nullptr);

    // The parts, for tests.
    SourceDropZone& dropZone() const { return *dropZone_; }
    QWidget& chosenImageView() const { return *chosen_; }
    RoundedPicture& picture() const { return *picture_; }
    QWidget& sizeLine() const { return *sizeLine_; }
    QLabel& originalSizeLabel() const { return *originalSize_; }
    QLabel& resizeArrow() const { return *resizeArrow_; }
    QLabel& processedSizeLabel() const { return *processedSize_; }
    QWidget& progress() const { return *progress_; }
    QPushButton& chooseDifferentButton() const { return *chooseDifferent_; }

private:
    struct Shown;
    void render(const Shown& shown);

    Store store_;
    SourceDropZone* dropZone_;
    QWidget* dropArea_;  // the zone, centred
    QWidget* chosen_;
    RoundedPicture* picture_;
    QWidget* sizeLine_;
    QLabel* originalSize_;
    QLabel* resizeArrow_;
    QLabel* processedSize_;
    QPushButton* chooseDifferent_;
    QWidget* progress_;
    kit::store::Observation observation_;
};

/// A pixel size as the wizard writes it: "1536 x 1024" (fractions dropped).
QString pixelSizeText(const QSizeF& size);

}  // namespace quorvane
