/*
 * Builds the toolbar and ties the search field, sort picker and view segments to the store in both
 * directions. State values reach a widget through its binding, and the user's input goes back
 * through the same binding's set as an action, while the refresh button sends its action directly.
 * Signals raised by user input drive the way back, so showing a state value does not send it
 * again. The pickers and the refresh button share one container, which setDimensions moves between
 * two rows as the width changes.
 */
#include "app/ui/components/gallery_view/gallery_toolbar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/look/icons.h"
#include "app/ui/look/segmented_control.h"

namespace quorvane {

namespace {

using State = GalleryFeature::State;

// The segments have icons and no titles, so their tooltips, set in the constructor, are what names
// them. Their order must match State::ViewMode, whose case value serves as the segment index in
// both directions.
look::SegmentedControl* makeViewModePicker(QWidget* parent) {
    auto* picker = new look::SegmentedControl(
        {QString(), QString()},
        {look::icon(QStringLiteral("square.grid.2x2")), look::icon(QStringLiteral("list.bullet"))},
        look::SegmentedControl::Style::raised, parent);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return picker;
}

}  // namespace

GalleryToolbar::GalleryToolbar(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      search_(new QLineEdit(this)),
      sort_(new QComboBox(this)),
      viewModes_(makeViewModePicker(this)),
      refresh_(new QToolButton(this)),
      controls_(new QWidget(this)),
      firstRow_(new QHBoxLayout),
      secondRow_(new QHBoxLayout) {
    search_->setPlaceholderText(tr("Search prompts..."));
    search_->setAccessibleName(tr("Search prompts"));
    search_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    search_->setMinimumWidth(searchMinimumWidth);

    auto* sortLabel = new QLabel(tr("Sort"), this);
    sortLabel->setBuddy(sort_);
    sort_->setAccessibleName(tr("Sort"));
    // The position in allCases becomes the combo box index. The binding below selects by case
    // value and the activated handler looks up by position, so allCases must list the cases in the
    // order of their values, from 0.
    for (State::SortOrder order : State::SortOrder::allCases) sort_->addItem(QString::fromStdString(order.rawValue()));
    sort_->setFixedWidth(150);

    viewModes_->setSegmentToolTip(State::ViewMode::grid, tr("Grid"));
    viewModes_->setSegmentToolTip(State::ViewMode::list, tr("List"));
    viewModes_->setAccessibleName(tr("View"));

    refresh_->setIcon(look::icon(QStringLiteral("arrow.clockwise")));
    refresh_->setToolTip(tr("Refresh gallery"));

    // One container for the group lets setDimensions measure it with a single size hint and move
    // it in one step.
    auto* controls = new QHBoxLayout(controls_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->addWidget(sortLabel);
    controls->addWidget(sort_);
    controls->addWidget(viewModes_);
    controls->addWidget(refresh_);

    // The search field takes the spare width first. Once it reaches the maximum given by
    // setDimensions, the stretch after it takes the rest and keeps the controls at the right.
    firstRow_->addWidget(search_, 1);
    firstRow_->addStretch(0);
    firstRow_->addWidget(controls_);
    secondRow_->addStretch(1);  // the controls keep to the right when they wrap
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addLayout(firstRow_);
    layout->addLayout(secondRow_);

    searchBinding_ = store_.bind([](const State& s) { return s.searchText; },
                                 [this](const std::string& text) {
                                     // Re-setting the text the user just typed would move the cursor.
                                     if (search_->text().toStdString() == text) return;
                                     const QSignalBlocker blocker(search_);
                                     search_->setText(QString::fromStdString(text));
                                 },
                                 [](const std::string& text) { return GalleryFeature::SearchTextChanged{text}; });
    sortBinding_ = store_.bind([](const State& s) { return s.sortOrder; },
                               [this](State::SortOrder order) {
                                   const QSignalBlocker blocker(sort_);
                                   sort_->setCurrentIndex(static_cast<int>(State::SortOrder::Case(order)));
                               },
                               [](State::SortOrder order) { return GalleryFeature::SortOrderChanged{order}; });
    viewModeBinding_ =
        store_.bind([](const State& s) { return s.viewMode; },
                    [this](State::ViewMode mode) { viewModes_->setSelectedIndex(State::ViewMode::Case(mode)); },
                    [](State::ViewMode mode) { return GalleryFeature::ViewModeChanged{mode}; });

    // textEdited is emitted for the user's typing and not for setText, so text coming from the
    // state is not sent back.
    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { searchBinding_.set(text.toStdString()); });
    // activated reports the user's choice only, unlike currentIndexChanged, which also follows
    // changes made by code.
    connect(sort_, &QComboBox::activated, this,
            [this](int index) { sortBinding_.set(State::SortOrder::allCases.at(static_cast<std::size_t>(index))); });
    connect(viewModes_, &look::SegmentedControl::activated, this,
            [this](int index) { viewModeBinding_.set(State::ViewMode(static_cast<State::ViewMode::Case>(index))); });
    connect(refresh_, &QToolButton::clicked, this, [this] { store_.send(GalleryFeature::LoadInitialPage{}); });
}

// Caps the search field, then decides on one or two rows from what a single row needs at the
// field's minimum width. If the spacing is 6 and the controls want 300, that is 16 + 150 + 6 + 300
// + 16 = 488, so a column of 487 wraps and one of 488 does not.
void GalleryToolbar::setDimensions(const GalleryLayoutDimensions& dimensions) {
    search_->setMaximumWidth(static_cast<int>(dimensions.searchFieldWidth()));
    const QMargins margins = layout()->contentsMargins();
    const int oneRow =
        margins.left() + searchMinimumWidth + firstRow_->spacing() + controls_->sizeHint().width() + margins.right();
    const bool twoRows = dimensions.galleryWidth() < oneRow;
    // This runs at every resize, so the layouts are touched only when the answer changes.
    if (twoRows == twoRows_) return;
    // twoRows_ records where the controls are now, so the row to take them from is the one not
    // chosen.
    twoRows_ = twoRows;
    (twoRows ? firstRow_ : secondRow_)->removeWidget(controls_);
    (twoRows ? secondRow_ : firstRow_)->addWidget(controls_);
}

}  // namespace quorvane
