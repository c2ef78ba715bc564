#pragma once
// The wizard's second page. For now it shows the picture with its mask over it and
// the painting hint; the painting canvas and its tool bar take this page's place
// once they exist.

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

namespace quorvane {

class MaskedAreaPreview;

class MaskPaintingStepView : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit MaskPaintingStepView(Store store, QWidget* parent = nullptr);

private:
    Store store_;
    MaskedAreaPreview* preview_;
    kit::store::Observation observation_;
};

}  // namespace quorvane
