/*
 * Lays out one style row once, in the constructor, from the entry it takes over; there is no later
 * refresh, so a changed entry needs a new row. A click on the pencil goes straight to `onEdit_`. A
 * click on the trash goes through `setShowDeleteConfirmation`, which opens an alert and remembers
 * it in `confirmation_`, and only the closing of that alert can lead to `onDelete_`. The row
 * changes nothing in the catalogue itself: both outcomes are left to the callbacks.
 */
#include "app/ui/components/settings_view/lora_row_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/components/settings_view/elided_label.h"
#include "app/ui/components/settings_view/settings_alert.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {

// The button carries no text, so the tooltip explains it on hover. It is made without a parent and
// belongs to the row once the row's layout takes it.
QPushButton* iconButton(const QString& symbol, SemanticColor tint, const QString& toolTip) {
    auto* button = new QPushButton;
    button->setIcon(look::icon(symbol, tint));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    look::setButtonStyle(*button, look::ButtonStyle::borderless);
    return button;
}

/// Where the style comes from: its local file, else its hub repository; empty when neither.
QString origin(const LoRAEntry& lora) {
    if (lora.localPath) return QString::fromStdString(*lora.localPath);
    if (lora.huggingFaceId) return QString::fromStdString(*lora.huggingFaceId);
    return {};
}

}  // namespace

LoRARowView::LoRARowView(LoRAEntry lora, std::function<void()> onEdit, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent),
      lora_(std::move(lora)),
      onEdit_(std::move(onEdit)),
      onDelete_(std::move(onDelete)) {
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(4);
    // A long name is cut short with an ellipsis (whole in its tooltip): the row's
    // buttons always stay in view.
    auto* name = new ElidedLabel(Qt::ElideRight);
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    look::setTextStyle(*name, TextStyle::headline);
    name->setFullText(QString::fromStdString(lora_.name));
    name->setObjectName(QStringLiteral("name"));
    nameLine->addWidget(name);
    if (lora_.isLocal()) {
        auto* badge = look::styledLabel(QStringLiteral("Local"), TextStyle::caption2);
        badge->setObjectName(QStringLiteral("localBadge"));
        badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; padding: 1px 4px;")
                                 .arg(look::css(SemanticColor::accent, 0.2)));
        nameLine->addWidget(badge);
    }
    // The stretch takes the spare width, so the badge stays right beside a short name instead of
    // drifting towards the buttons.
    nameLine->addStretch(1);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addLayout(nameLine);
    const QString source = origin(lora_);
    // An entry with neither a path nor a repository gets no second line at all, rather than a
    // blank one that takes up height.
    if (!source.isEmpty()) {
        auto* line = new ElidedLabel(Qt::ElideRight);
        line->setFullText(source);
        line->setObjectName(QStringLiteral("origin"));
        look::setTextStyle(*line, TextStyle::caption);
        look::setTextColor(*line, SemanticColor::secondary);
        text->addWidget(line);
    }

    edit_ = iconButton(QStringLiteral("pencil"), SemanticColor::accent, QStringLiteral("Edit LoRA"));
    remove_ = iconButton(QStringLiteral("trash"), SemanticColor::red, QStringLiteral("Delete LoRA"));
    edit_->setObjectName(QStringLiteral("edit"));
    remove_->setObjectName(QStringLiteral("delete"));
    // Icons only: a screen reader names each button with its style.
    edit_->setAccessibleName(QStringLiteral("Edit %1").arg(QString::fromStdString(lora_.name)));
    remove_->setAccessibleName(QStringLiteral("Delete %1").arg(QString::fromStdString(lora_.name)));
    // Both callbacks are called without a check, so the row must be given callable ones: an empty
    // `std::function` throws when called.
    connect(edit_, &QPushButton::clicked, this, [this] { onEdit_(); });
    connect(remove_, &QPushButton::clicked, this, [this] { setShowDeleteConfirmation(true); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    // Only the text column stretches, so the buttons keep their own width at the right edge.
    row->addLayout(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(edit_);
    buttons->addWidget(remove_);
    row->addLayout(buttons);
}

void LoRARowView::setShowDeleteConfirmation(bool show) {
    showDeleteConfirmation_ = show;
    // While an alert is still remembered, another request opens no second one.
    if (!show || confirmation_) return;
    QMessageBox* alert = makeAlert(this, QStringLiteral("Delete LoRA?"),
                                   QStringLiteral("Are you sure you want to delete \"%1\"? This cannot be undone.")
                                       .arg(QString::fromStdString(lora_.name)));
    confirmation_ = alert;
    QPushButton* deleteButton = addDestructiveChoice(*alert, QStringLiteral("Delete"));
    // Either button (or Esc) closes the alert; only "Delete" deletes.
    openAlert(*alert, [this, deleteButton](QAbstractButton* clicked) {
        // The alert is only scheduled for deletion at this point, so the pointer would not be null
        // yet; clearing it by hand lets the next click on the trash open a new alert. `onDelete_`
        // comes last, so no member is touched after a callback that may remove the row.
        confirmation_ = nullptr;
        showDeleteConfirmation_ = false;
        if (clicked == deleteButton) onDelete_();
    });
}

}  // namespace quorvane
