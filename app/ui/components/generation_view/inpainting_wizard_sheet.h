#pragma once
// The window-modal sheet that holds the inpainting wizard while the generation
// feature presents it. The wizard's own close button and Escape send its
// `dismiss`; closing the window sends the presentation's dismissal (both ask first
// when a painted mask would be lost). Either way the sheet stays until the state
// no longer holds the wizard. The sheet takes its window's own actions (Quit) with
// their shortcuts, which the window does not receive while the sheet is up.

#include <functional>

#include <QDialog>

#include "app/ui/components/generation_view/generation_view_store.h"

namespace quorvane {

class InpaintingWizardView;

class InpaintingWizardSheet : public QDialog {
    Q_OBJECT
public:
    explicit InpaintingWizardSheet(GenerationViewStore store, QWidget* parent = nullptr);

    InpaintingWizardView& wizard() const { return *wizard_; }

    /// A close by the window sends the dismissal; the state closes the sheet.
    void reject() override;

    /// Closes as the window's close does, then calls `then`: not at all when the
    /// user keeps the painted mask.
    void closeThen(std::function<void()> then);

private:
    GenerationViewStore store_;
    InpaintingWizardView* wizard_;
};

}  // namespace quorvane
