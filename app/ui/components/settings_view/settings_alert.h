#pragma once
// The alerts of the settings window: window-modal message boxes that decide
// nothing themselves. Their owner opens them, learns which button (if any) closed
// one, and closes them quietly when the settings say they have gone.

#include <functional>
#include <optional>
#include <string>

#include <QMessageBox>
#include <QPointer>
#include <QString>

class QAbstractButton;
class QPushButton;
class QWidget;

namespace quorvane {

/// An alert with a title and a message, not shown yet.
QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message = {});

/// Adds "Cancel" (also Esc) and a red `action` button; returns the `action` button.
QPushButton* addDestructiveChoice(QMessageBox& alert, const QString& action);

/// Shows the alert. When the user closes it (a button, Esc), it goes away and
/// `onClosed` is called once with the button that closed it.
void openAlert(QMessageBox& alert, std::function<void(QAbstractButton* clicked)> onClosed);

/// Asks before work that cannot be undone: an alert with `title` and `message`,
/// "Cancel" (the default, also Esc) and a red `action` button. `onConfirmed` runs
/// only when `action` closes it. Returns the open alert.
QMessageBox* askToConfirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                          std::function<void()> onConfirmed);

/// `alert` while it is on screen, else nothing (an answered alert lingers until deleted).
inline QMessageBox* shownAlert(const QPointer<QMessageBox>& alert) {
    return alert && alert->isVisible() ? alert.data() : nullptr;
}

/// An error alert titled `title` with "OK", showing `message` while it is set
/// (a new message replaces the text of the one on screen) and closed quietly once
/// it is not. Any close by the user forgets it and calls `onDismissed`.
void renderErrorAlert(QWidget* parent, QPointer<QMessageBox>& alert, const QString& title,
                      const std::optional<std::string>& message, std::function<void()> onDismissed);

/// Closes an alert without calling its `onClosed` (the settings closed it, not the
/// user), and forgets it.
void closeQuietly(QPointer<QMessageBox>& alert);

}  // namespace quorvane
