#include "app/ui/components/gallery_view/gallery_toolbar.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>

#include "app/ui/look/icons.h"

namespace quorvane {

namespace {

using State = GalleryFeature::State;

QToolButton* segment(const QString& symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(look::icon(symbol));
    button->setCheckable(true);
    button->setAutoRaise(false);
    button->setFixedWidth(40);
    return button;
}

}  // namespace

GalleryToolbar::GalleryToolbar(Store store, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      search_(new QLineEdit(this)),
      sort_(new QComboBox(this)),
      viewModes_(new QButtonGroup(this)),
      grid_(segment(QStringLiteral("square.grid.2x2"), this)),
      list_(segment(QStringLiteral("list.bullet"), this)),
      refresh_(new QToolButton(this)) {
    search_->setPlaceholderText(tr("Search prompts..."));
    search_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* sortLabel = new QLabel(tr("Sort"), this);
    for (State::SortOrder order : State::SortOrder::allCases) sort_->addItem(QString::fromStdString(order.rawValue()));
    sort_->setFixedWidth(150);

    viewModes_->setExclusive(true);
    viewModes_->addButton(grid_, State::ViewMode::grid);
    viewModes_->addButton(list_, State::ViewMode::list);
    grid_->setToolTip(tr("Grid"));
    list_->setToolTip(tr("List"));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    segments->addWidget(grid_);
    segments->addWidget(list_);

    refresh_->setIcon(look::icon(QStringLiteral("arrow.clockwise")));
    refresh_->setToolTip(tr("Refresh gallery"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->addWidget(search_, 1);
    layout->addStretch(0);
    layout->addWidget(sortLabel);
    layout->addWidget(sort_);
    layout->addLayout(segments);
    layout->addWidget(refresh_);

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
    viewModeBinding_ = store_.bind([](const State& s) { return s.viewMode; },
                                   [this](State::ViewMode mode) {
                                       const QSignalBlocker blocker(viewModes_);
                                       (mode == State::ViewMode::grid ? grid_ : list_)->setChecked(true);
                                   },
                                   [](State::ViewMode mode) { return GalleryFeature::ViewModeChanged{mode}; });

    connect(search_, &QLineEdit::textEdited, this,
            [this](const QString& text) { searchBinding_.set(text.toStdString()); });
    connect(sort_, &QComboBox::activated, this,
            [this](int index) { sortBinding_.set(State::SortOrder::allCases.at(static_cast<std::size_t>(index))); });
    connect(viewModes_, &QButtonGroup::idClicked, this,
            [this](int id) { viewModeBinding_.set(State::ViewMode(static_cast<State::ViewMode::Case>(id))); });
    connect(refresh_, &QToolButton::clicked, this, [this] { store_.send(GalleryFeature::LoadInitialPage{}); });
}

void GalleryToolbar::setDimensions(const GalleryLayoutDimensions& dimensions) {
    search_->setMaximumWidth(static_cast<int>(dimensions.searchFieldWidth()));
}

}  // namespace quorvane
