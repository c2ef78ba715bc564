#pragma once
// The Generation panel: the form on the left (the sections, ending with the
// generate button) in a scrolling pane 400 points wide, a divider, and the preview
// of the result taking the rest of the width.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"

class QVBoxLayout;

namespace quorvane {

class GenerateButton;
class PreviewSection;
class PromptSection;

class GenerationView : public QWidget {
    Q_OBJECT
public:
    explicit GenerationView(GenerationViewStore store, QWidget* parent = nullptr);

    PromptSection* promptSection() const { return prompt_; }
    GenerateButton* generateButton() const { return generate_; }
    PreviewSection* previewSection() const { return preview_; }

private:
    GenerationViewStore store_;
    PromptSection* prompt_;
    GenerateButton* generate_;
    PreviewSection* preview_;
};

}  // namespace quorvane
