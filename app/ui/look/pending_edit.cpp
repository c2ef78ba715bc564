/*
 * Emits `editingFinished` for the focused line edit if its text was modified and passes its
 * validation.
 */
#include "app/ui/look/pending_edit.h"

#include <QApplication>
#include <QLineEdit>

namespace quorvane::look {

void finishPendingEdit() {
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (field != nullptr && field->isModified() && field->hasAcceptableInput()) Q_EMIT field->editingFinished();
}

}  // namespace quorvane::look
