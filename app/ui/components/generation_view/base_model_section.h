#pragma once
// The switch between the two model families ("Use Base model (higher quality)")
// with its one-line explanation. It shows whether a base model is selected and
// sends `baseModelToggled`; the reducer applies the family's settings.

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

namespace quorvane {

namespace look {
class ToggleSwitch;
}

class BaseModelSection : public QWidget {
    Q_OBJECT
public:
    explicit BaseModelSection(GenerationViewStore store, QWidget* parent = nullptr);

    look::ToggleSwitch* baseSwitch() const { return switch_; }

private:
    void render(bool isBase);

    GenerationViewStore store_;
    look::ToggleSwitch* switch_;
    kit::store::Binding<bool> isBase_;
};

}  // namespace quorvane
