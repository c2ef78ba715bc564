#pragma once
// The wizard's second page: a tool bar (brush or eraser, brush size, undo and redo,
// clear, invert, the loupe switch) over the mask painting canvas, and a hint below.
// Every control shows a wizard field and sends a wizard action; each finished stroke
// is sent as `MaskStrokeCompleted` once the mouse release has been handled.

#include <QWidget>

#include "app/features/inpainting/inpainting_wizard_feature.h"
#include "kit/store/observation.h"
#include "kit/store/view_store.h"

class QLabel;
class QPushButton;
class QSlider;

namespace quorvane {

namespace look {
class SegmentedControl;
}
class MaskPaintingCanvas;

class MaskPaintingStepView : public QWidget {
    Q_OBJECT
public:
    using Store = kit::store::ViewStore<InpaintingWizardFeature::State, InpaintingWizardFeature::Action>;

    explicit MaskPaintingStepView(Store store, QWidget* parent = nullptr);

    look::SegmentedControl& toolPicker() const { return *toolPicker_; }
    QSlider& brushSlider() const { return *brushSlider_; }
    QLabel& brushSizeLabel() const { return *brushSizeLabel_; }
    QPushButton& undoButton() const { return *undo_; }
    QPushButton& redoButton() const { return *redo_; }
    QPushButton& clearButton() const { return *clear_; }
    QPushButton& invertButton() const { return *invert_; }
    QPushButton& loupeButton() const { return *loupe_; }
    MaskPaintingCanvas& canvas() const { return *canvas_; }

    /// The slider works in hundredths of a pixel, so the brush size moves smoothly.
    static constexpr int sliderSteps = 100;

private:
    Store store_;
    look::SegmentedControl* toolPicker_;
    QSlider* brushSlider_;
    QLabel* brushSizeLabel_;
    QPushButton* undo_;
    QPushButton* redo_;
    QPushButton* clear_;
    QPushButton* invert_;
    QPushButton* loupe_;
    QWidget* canvasFrame_;
    MaskPaintingCanvas* canvas_;
    kit::store::Binding<InpaintingWizardFeature::MaskTool> toolBinding_;
    kit::store::Binding<double> brushBinding_;
    kit::store::Observation historyObservation_;
    kit::store::Observation loupeObservation_;
    kit::store::Observation canvasObservation_;
};

}  // namespace quorvane
