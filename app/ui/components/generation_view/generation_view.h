#pragma once
// The Generation panel: the form on the left (the sections, ending with the
// generate button) in a scrolling pane 400 points wide, a divider, and the preview
// of the result taking the rest of the width.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/observation.h"

class QVBoxLayout;

namespace quorvane {

class DimensionsSection;
class GenerateButton;
class MoreOptionsGroup;
class PreviewSection;
class PromptSection;
class StyleImportSheet;
class StyleSection;

class GenerationView : public QWidget {
    Q_OBJECT
public:
    explicit GenerationView(GenerationViewStore store, QWidget* parent = nullptr);

    PromptSection* promptSection() const { return prompt_; }
    StyleSection* styleSection() const { return style_; }
    /// The style section with its dividers: shown for the Turbo models only.
    QWidget* turboGroup() const { return turboGroup_; }
    DimensionsSection* dimensionsSection() const { return dimensions_; }
    MoreOptionsGroup* moreOptions() const { return moreOptions_; }
    /// The style import sheet while the feature shows it, else null.
    StyleImportSheet* styleImportSheet() const { return importSheet_; }
    GenerateButton* generateButton() const { return generate_; }
    PreviewSection* previewSection() const { return preview_; }

private:
    GenerationViewStore store_;
    PromptSection* prompt_;
    StyleSection* style_;
    QWidget* turboGroup_;
    DimensionsSection* dimensions_;
    MoreOptionsGroup* moreOptions_;
    StyleImportSheet* importSheet_ = nullptr;
    GenerateButton* generate_;
    PreviewSection* preview_;
    kit::store::Observation turboShown_;
    kit::store::Observation importSheetShown_;
};

}  // namespace quorvane
