#pragma once
// The gallery's toolbar: the search field, the sort picker, the grid/list segments
// and the refresh button. Each control shows its state field and sends the
// feature's named action; none writes state itself.

#include <QWidget>

#include "app/features/gallery/gallery_feature.h"
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"
#include "kit/store/view_store.h"

class QComboBox;
class QLineEdit;
class QToolButton;

namespace quorvane {

namespace look {
class SegmentedControl;
}

class GalleryToolbar : public QWidget {
    Q_OBJECT

public:
    using Store = kit::store::ViewStore<GalleryFeature::State, GalleryFeature::Action>;

    explicit GalleryToolbar(Store store, QWidget* parent = nullptr);

    void setDimensions(const GalleryLayoutDimensions& dimensions);

    QLineEdit& searchField() const { return *search_; }
    QComboBox& sortPicker() const { return *sort_; }
    /// Grid (0) or list (1).
    look::SegmentedControl& viewModePicker() const { return *viewModes_; }
    QToolButton& refreshButton() const { return *refresh_; }

private:
    Store store_;
    QLineEdit* search_;
    QComboBox* sort_;
    look::SegmentedControl* viewModes_;
    QToolButton* refresh_;
    kit::store::Binding<std::string> searchBinding_;
    kit::store::Binding<GalleryFeature::State::SortOrder> sortBinding_;
    kit::store::Binding<GalleryFeature::State::ViewMode> viewModeBinding_;
};

}  // namespace quorvane
