#pragma once
// The Generation panel: the form on the left, 400 points wide (the sections in a
// scrolling pane, and under it, always in view, the generate button), a divider,
// and the preview of the result taking the rest of the width. The style, inpainting and guide
// image sections are shown for the Turbo models only. The view presents the
// "Error" alert, the style import sheet and the inpainting wizard from the state,
// and asks for the style catalogue each time it is shown.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "app/ui/components/generation_view/preview_section.h"
#include "kit/store/observation.h"

class QScrollArea;

namespace quorvane {

class DimensionsSection;
class ErrorAlert;
class GenerateButton;
class GuideImageSection;
class InpaintingSection;
class InpaintingWizardSheet;
class MoreOptionsGroup;
class PromptSection;
class StyleImportSheet;
class StyleSection;

class GenerationView : public QWidget {
    Q_OBJECT
public:
    /// The width of the form on the left.
    static constexpr int formWidth = 400;
    /// The narrowest the panel gets: the form, the divider and the narrowest preview.
    static constexpr int minimumWidth = formWidth + 1 + PreviewSection::minimumWidth;

    explicit GenerationView(GenerationViewStore store, QWidget* parent = nullptr);

    /// The scrolling part of the form on the left: every section but the generate button.
    QScrollArea* formPane() const { return pane_; }
    PromptSection* promptSection() const { return prompt_; }
    StyleSection* styleSection() const { return style_; }
    InpaintingSection* inpaintingSection() const { return inpainting_; }
    GuideImageSection* guideImageSection() const { return guide_; }
    /// The style, inpainting and guide image sections with their dividers: shown
    /// for the Turbo models only.
    QWidget* turboGroup() const { return turboGroup_; }
    DimensionsSection* dimensionsSection() const { return dimensions_; }
    MoreOptionsGroup* moreOptions() const { return moreOptions_; }
    GenerateButton* generateButton() const { return generate_; }
    PreviewSection* previewSection() const { return preview_; }
    /// The style import sheet while the feature shows it, else null.
    StyleImportSheet* styleImportSheet() const { return importSheet_; }
    /// The inpainting wizard's sheet while the feature presents the wizard, else null.
    InpaintingWizardSheet* wizardSheet() const { return wizardSheet_; }
    /// The "Error" alert (made hidden; shown while the state holds an error).
    ErrorAlert* errorAlert() const { return alert_; }

protected:
    /// Each time the panel is shown the style catalogue is loaded again.
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeForm();
    void presentImportSheet(bool showing);
    void presentWizard(bool presented);

    GenerationViewStore store_;
    QScrollArea* pane_ = nullptr;
    PromptSection* prompt_;
    StyleSection* style_;
    InpaintingSection* inpainting_;
    GuideImageSection* guide_;
    QWidget* turboGroup_;
    DimensionsSection* dimensions_;
    MoreOptionsGroup* moreOptions_;
    GenerateButton* generate_;
    PreviewSection* preview_;
    ErrorAlert* alert_;
    StyleImportSheet* importSheet_ = nullptr;
    InpaintingWizardSheet* wizardSheet_ = nullptr;
    kit::store::Observation turboShown_;
    kit::store::Observation errorShown_;
    kit::store::Observation importSheetShown_;
    kit::store::Observation wizardShown_;
};

}  // namespace quorvane
