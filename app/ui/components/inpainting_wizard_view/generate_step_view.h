#pragma once
// The wizard's last page: the source picture beside the area its mask marks, a
// note that the prompt is written on the main screen, and "Done" (Ctrl+Return),
// which hands source and mask over.

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QPushButton;

namespace quorvane {

class MaskedAreaPreview;
class RoundedPicture;

class GenerateStepView : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit GenerateStepView(Store store, QWidget* parent = nullptr);

    QWidget& sourcePreview() const { return *sourceColumn_; }
    RoundedPicture& sourcePicture() const { return *sourcePicture_; }
    MaskedAreaPreview& maskedArea() const { return *maskedArea_; }
    QPushButton& doneButton() const { return *done_; }

private:
    Store store_;
    QWidget* sourceColumn_;
    RoundedPicture* sourcePicture_;
    MaskedAreaPreview* maskedArea_;
    QPushButton* done_;
    kit::store::Observation sourceObservation_;
    kit::store::Observation maskObservation_;
};

}  // namespace quorvane
