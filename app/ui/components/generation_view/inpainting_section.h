#pragma once
// The generation screen's way into inpainting: an invitation with "Edit an Image"
// (opens the inpainting wizard) until the wizard has handed over a source and a
// mask, then the summary of that set-up.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QPushButton;

namespace quorvane {

class InpaintingConfiguredSummary;
class SectionTitleRow;

class InpaintingSection : public QWidget {
    Q_OBJECT
public:
    explicit InpaintingSection(GenerationViewStore store, QWidget* parent = nullptr);

    SectionTitleRow* titleRow() const { return title_; }
    /// "Transform your images with AI" and "Edit an Image", shown until a set-up exists.
    QWidget* invitation() const { return invitation_; }
    QPushButton* editImageButton() const { return editImage_; }
    InpaintingConfiguredSummary* summary() const { return summary_; }

private:
    GenerationViewStore store_;
    SectionTitleRow* title_;
    QWidget* invitation_;
    QPushButton* editImage_;
    InpaintingConfiguredSummary* summary_;
    kit::store::Observation configured_;
};

}  // namespace quorvane
