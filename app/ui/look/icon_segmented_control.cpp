/*
 * Lays out checkable buttons in one exclusive group, whose button ids double as segment indexes. A
 * user's click goes from the button through the group to `activated`, while a choice set by code
 * moves the checked state and emits nothing.
 */
#include "app/ui/look/icon_segmented_control.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

IconSegmentedControl::IconSegmentedControl(QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), row_(new QHBoxLayout(this)) {
    setObjectName(QStringLiteral("segmentedControl"));
    setAttribute(Qt::WA_StyledBackground);
    group_->setExclusive(true);
    row_->setContentsMargins(2, 2, 2, 2);
    row_->setSpacing(2);
    // The track is a faint tint of the text colour, the chosen segment a raised control.
    setStyleSheet(QStringLiteral(R"(
#segmentedControl { background: %1; border-radius: 7px; }
#segmentedControl QPushButton {
    background: transparent; border: 1px solid transparent; border-radius: 5px;
    padding: 3px 10px; min-height: 16px; color: %2;
}
#segmentedControl QPushButton:hover:!checked { background: %3; }
#segmentedControl QPushButton:checked { background: %4; border: 1px solid %5; }
)")
                      .arg(css(SemanticColor::primary, 0.07), css(SemanticColor::primary),
                           css(SemanticColor::primary, 0.05), css(SemanticColor::controlBackground),
                           css(SemanticColor::separator)));
    connect(group_, &QButtonGroup::idClicked, this, &IconSegmentedControl::activated);
}

void IconSegmentedControl::addSegment(const QIcon& icon, const QString& text) {
    auto* button = new QPushButton(icon, text, this);
    button->setCheckable(true);
    // Tab reaches a segment, but a click leaves the focus where it was.
    button->setFocusPolicy(Qt::TabFocus);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The count is taken before the button joins the group, so the first segment gets id 0 and the
    // third id 2.
    group_->addButton(button, static_cast<int>(group_->buttons().size()));
    row_->addWidget(button);
}

void IconSegmentedControl::setCurrentIndex(int index) {
    const QSignalBlocker blocker(group_);
    // An index with no segment leaves the choice as it is; otherwise the group unchecks the
    // previous segment.
    if (QAbstractButton* button = group_->button(index)) button->setChecked(true);
}

// Gives -1 while no segment is chosen.
int IconSegmentedControl::currentIndex() const { return group_->checkedId(); }

// `index` must be that of a segment already added.
QAbstractButton& IconSegmentedControl::segment(int index) const { return *group_->button(index); }

}  // namespace quorvane::look
