#pragma once
// The gallery's toolbar: the search field, the sort picker, the grid/list segments
// and the refresh button. Each control shows its state field and sends the
// feature's named action; none writes state itself. Where the browsing column is
// too narrow for one row with a usable search field (the detail panel open in a
// small window), the pickers and the refresh button go to a second row.

#include <QWidget>

#include "app/features/gallery/gallery_feature.h"
#include "app/ui/components/gallery_view/gallery_layout_dimensions.h"
#include "kit/store/view_store.h"

class QComboBox;
class QHBoxLayout;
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

    /// The narrowest the search field gets.
    static constexpr int searchMinimumWidth = 150;

    explicit GalleryToolbar(Store store, QWidget* parent = nullptr);

    void setDimensions(const GalleryLayoutDimensions& dimensions);

    QLineEdit& searchField() const { return *search_; }
    QComboBox& sortPicker() const { return *sort_; }
    /// Grid (0) or list (1).
    look::SegmentedControl& viewModePicker() const { return *viewModes_; }
    QToolButton& refreshButton() const { return *refresh_; }
    /// Whether the pickers and the refresh button are on a row of their own.
    bool isTwoRows() const { return twoRows_; }

private:
    Store store_;
    QLineEdit* search_;
    QComboBox* sort_;
    look::SegmentedControl* viewModes_;
    QToolButton* refresh_;
    QWidget* controls_;
    QHBoxLayout* firstRow_;
    QHBoxLayout* secondRow_;
    bool twoRows_ = false;
    kit::store::Binding<std::string> searchBinding_;
    kit::store::Binding<GalleryFeature::State::SortOrder> sortBinding_;
    kit::store::Binding<GalleryFeature::State::ViewMode> viewModeBinding_;
};

}  // namespace quorvane
