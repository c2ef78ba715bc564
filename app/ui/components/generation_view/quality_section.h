#pragma once
// The number of denoising steps: a slider from 1 to 12 (Turbo) or 50 (base), a
// word for the quality it gives and the exact count. The slider's range limits
// only the slider; the label and count show whatever the state holds.

#include <cstdint>

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

class QLabel;
class QSlider;

namespace quorvane {

class SectionTitleRow;

class QualitySection : public QWidget {
    Q_OBJECT
public:
    explicit QualitySection(GenerationViewStore store, QWidget* parent = nullptr);

    /// "Base model" for a base model; otherwise "Fast" for 1 to 6 steps,
    /// "Recommended" for 7 to 10, "Extra Quality" for anything else.
    static QString qualityLabel(ModelVariant model, std::int64_t steps);

    SectionTitleRow* titleRow() const { return title_; }
    QLabel* qualityText() const { return quality_; }
    QSlider* slider() const { return slider_; }
    QLabel* countText() const { return count_; }

private:
    struct Shown {
        ModelVariant model = ModelVariant::quantized8bit;
        std::int64_t steps = 0;
        bool operator==(const Shown&) const = default;
    };
    void render(const Shown& shown);

    GenerationViewStore store_;
    QLabel* quality_;
    SectionTitleRow* title_;
    QSlider* slider_;
    QLabel* count_;
    kit::store::Binding<Shown> shown_;
};

}  // namespace quorvane
