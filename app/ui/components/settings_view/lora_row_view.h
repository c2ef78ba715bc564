#pragma once
// One style of the catalogue in the Advanced tab: its name (with a "Local" badge
// for an imported file), where it comes from, and edit and delete buttons. A
// deletion is asked for first; only "Delete" in that alert calls `onDelete`.

#include <array>
#include <functional>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "core/models/lora_entry.h"

class QPushButton;

namespace quorvane {

class LoRARowView : public QWidget {
    Q_OBJECT
public:
    LoRARowView(LoRAEntry lora, std::function<void()> onEdit, std::function<void()> onDelete,
                QWidget* parent = nullptr);

    const LoRAEntry& lora() const { return lora_; }
    /// Edit, then delete: the row's Tab stops in order.
    std::array<QPushButton*, 2> buttons() const { return {edit_, remove_}; }
    /// The delete confirmation is shown.
    bool showDeleteConfirmation() const { return showDeleteConfirmation_; }

private:
    void setShowDeleteConfirmation(bool show);

    LoRAEntry lora_;
    std::function<void()> onEdit_;
    std::function<void()> onDelete_;
    QPushButton* edit_;
    QPushButton* remove_;
    bool showDeleteConfirmation_ = false;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace quorvane
