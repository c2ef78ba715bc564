#pragma once
// The precision within the selected model family: a title with its help, the
// "8-bit (Recommended)" / "Full" segments and a line describing the selected
// model. Base and Turbo each have their own content; switching family swaps it
// (which closes an open help popover).

#include <QWidget>

#include "app/ui/components/generation_view/generation_view_store.h"
#include "kit/store/view_store.h"

class QLabel;

namespace quorvane {

class SectionTitleRow;
namespace look {
class SegmentedControl;
}

class ModelSection : public QWidget {
    Q_OBJECT
public:
    explicit ModelSection(GenerationViewStore store, QWidget* parent = nullptr);

    /// One line per variant ("Faster, works on most computers" for the 8-bit Turbo model).
    static QString modelDescription(ModelVariant model);

    /// The content of the family now shown.
    SectionTitleRow* titleRow() const;
    look::SegmentedControl* segments() const;
    QLabel* description() const;

private:
    struct Family {
        QWidget* content = nullptr;
        SectionTitleRow* title = nullptr;
        look::SegmentedControl* segments = nullptr;
        QLabel* description = nullptr;
        ModelVariant quantized;
        ModelVariant full;
    };
    Family makeFamily(const QString& title, const QString& help, ModelVariant quantized, ModelVariant full);
    const Family& shownFamily() const;
    void render(ModelVariant model);

    GenerationViewStore store_;
    Family turbo_;
    Family base_;
    kit::store::Binding<ModelVariant> model_;
};

}  // namespace quorvane
