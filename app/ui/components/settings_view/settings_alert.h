#pragma once
// The alerts of the settings window: window-modal message boxes that never decide
// anything themselves. Their owner opens and closes them and reads, when one has
// closed, which button (if any) closed it.

#include <QString>

class QMessageBox;
class QPushButton;
class QWidget;

namespace quorvane {

/// An alert with a title and a message, not shown yet (show it with `open()`).
QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message = {});

/// Adds "Cancel" (also Esc) and a red `action` button; returns the `action` button.
QPushButton* addDestructiveChoice(QMessageBox& alert, const QString& action);

/// Closes an alert without telling its owner (the state closed it, not the user).
void closeQuietly(QMessageBox& alert);

}  // namespace quorvane
