#pragma once
// The guidance scale of the base models: a slider from 0 to 10 in half steps and
// the value with one decimal. The reducer accepts up to 20; the slider stops at 10.

#include <string>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

class QLabel;
class QSlider;

namespace quorvane {

class SectionTitleRow;

class PromptStrengthSection : public QWidget {
    Q_OBJECT
public:
    explicit PromptStrengthSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// One decimal, a point as separator, whatever the locale: "4.0", "7.5".
    static std::string guidanceText(float guidanceScale);

    SectionTitleRow* titleRow() const { return title_; }
    QLabel* valueText() const { return value_; }
    /// Counts half steps: position 9 is a guidance of 4.5.
    QSlider* slider() const { return slider_; }

private:
    GenerationViewStore store_;
    QLabel* value_;
    SectionTitleRow* title_;
    QSlider* slider_;
    kit::store::Binding<float> guidance_;
};

}  // namespace quorvane
