#pragma once
// The bar under every wizard page: Back, the current step's description, and Next
// (absent on the last step, where the page's "Done" ends the wizard).

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QPushButton;

namespace quorvane {

class WizardNavigationFooter : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit WizardNavigationFooter(Store store, QWidget* parent = nullptr);

    QPushButton& backButton() const { return *back_; }
    QPushButton& nextButton() const { return *next_; }
    QLabel& captionLabel() const { return *caption_; }

private:
    struct Shown;
    void render(const Shown& shown);

    Store store_;
    QPushButton* back_;
    QLabel* caption_;
    QPushButton* next_;
    kit::store::Observation observation_;
};

}  // namespace quorvane
