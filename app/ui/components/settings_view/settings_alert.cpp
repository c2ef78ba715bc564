#include "app/ui/components/settings_view/settings_alert.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/ui/look/theme.h"

namespace quorvane {

namespace {

/// Room a window manager's title bar takes beside the title: the window icon and
/// the minimise, maximise and close buttons, with their padding.
constexpr int titleBarControlsWidth = 140;

/// A message box sizes itself to its texts, and a short message makes it narrower
/// than its title: the title bar then cuts the title ("Delete Do… d Models?").
/// The headline label is kept at least as wide as the title needs there (in bold,
/// as title bars commonly write it).
void keepTitleWhole(QMessageBox& alert) {
    auto* headline = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (headline == nullptr) return;
    QFont bold = alert.font();
    bold.setBold(true);
    headline->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(alert.windowTitle()) + titleBarControlsWidth);
}

}  // namespace

QMessageBox* makeAlert(QWidget* parent, const QString& title, const QString& message) {
    // The title is the alert's headline (a window title is not seen everywhere);
    // the message, which may quote a style's name, is always plain text.
    auto* alert = new QMessageBox(QMessageBox::NoIcon, title, QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()),
                                  QMessageBox::NoButton, parent);
    alert->setTextFormat(Qt::RichText);
    alert->setInformativeText(message);
    if (auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::WindowModal);
    keepTitleWhole(*alert);
    return alert;
}

QPushButton* addDestructiveChoice(QMessageBox& alert, const QString& action) {
    QPushButton* cancel = alert.addButton(QMessageBox::Cancel);
    QPushButton* destructive = alert.addButton(action, QMessageBox::DestructiveRole);
    look::setButtonStyle(*destructive, look::ButtonStyle::destructive);
    alert.setEscapeButton(cancel);
    alert.setDefaultButton(cancel);
    return destructive;
}

void openAlert(QMessageBox& alert, std::function<void(QAbstractButton* clicked)> onClosed) {
    QMessageBox* box = &alert;
    // Each alert is used once, so no earlier click is ever taken for a later close.
    QObject::connect(box, &QMessageBox::finished, box, [box, onClosed = std::move(onClosed)] {
        box->deleteLater();
        onClosed(box->clickedButton());
    });
    box->open();
}

QMessageBox* askToConfirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                          std::function<void()> onConfirmed) {
    QMessageBox* alert = makeAlert(parent, title, message);
    QPushButton* confirm = addDestructiveChoice(*alert, action);
    openAlert(*alert, [confirm, onConfirmed = std::move(onConfirmed)](QAbstractButton* clicked) {
        if (clicked == confirm) onConfirmed();
    });
    return alert;
}

void closeQuietly(QPointer<QMessageBox>& alert) {
    if (!alert) return;
    {
        const QSignalBlocker blocker(alert.data());
        alert->hide();
    }
    alert->deleteLater();
    alert = nullptr;
}

void renderErrorAlert(QWidget* parent, QPointer<QMessageBox>& alert, const QString& title,
                      const std::optional<std::string>& message, std::function<void()> onDismissed) {
    if (!message) {
        closeQuietly(alert);
        return;
    }
    if (alert) {
        alert->setInformativeText(QString::fromStdString(*message));
        return;
    }
    alert = makeAlert(parent, title, QString::fromStdString(*message));
    alert->addButton(QMessageBox::Ok);
    openAlert(*alert, [&alert, onDismissed = std::move(onDismissed)](QAbstractButton*) {
        alert = nullptr;
        onDismissed();
    });
}

}  // namespace quorvane
