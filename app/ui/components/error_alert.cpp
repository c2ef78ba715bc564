#include "app/ui/components/error_alert.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/look/styled_label.h"
#include "app/ui/look/theme.h"

namespace quorvane {

namespace {
constexpr int messageWidth = 320;
}  // namespace

ErrorAlert::ErrorAlert(std::function<void()> onDismiss, QWidget* parent)
    : QDialog(parent),
      onDismiss_(std::move(onDismiss)),
      message_(look::styledLabel(QString(), look::TextStyle::body)),
      ok_(new QPushButton(QStringLiteral("OK"))) {
    setObjectName(QStringLiteral("errorAlert"));
    setWindowTitle(QStringLiteral("Error"));
    setWindowModality(Qt::WindowModal);

    message_->setObjectName(QStringLiteral("errorMessage"));
    message_->setTextFormat(Qt::PlainText);  // the text comes from the state, shown as it is
    message_->setWordWrap(true);
    message_->setFixedWidth(messageWidth);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    look::setButtonStyle(*ok_, look::ButtonStyle::prominent);
    ok_->setDefault(true);
    ok_->setMinimumWidth(80);
    connect(ok_, &QPushButton::clicked, this, [this] { done(Accepted); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(16);
    layout->addWidget(look::styledLabel(QStringLiteral("Error"), look::TextStyle::headline));
    layout->addWidget(message_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString ErrorAlert::text() const { return message_->text(); }

void ErrorAlert::present(const std::optional<std::string>& message) {
    wanted_ = message.has_value();
    if (!message) {
        hide();
        return;
    }
    message_->setText(QString::fromStdString(*message));
    if (isVisible()) return;
    // A panel made while the state already holds an error is not yet in its window:
    // placed now, the alert would centre on the panel alone, off to one side. It
    // opens once the panel has been put in place.
    QWidget* owner = parentWidget();
    if (owner && !owner->window()->isVisible()) {
        owner->installEventFilter(this);  // until the owner is shown in its window
        return;
    }
    open();
}

bool ErrorAlert::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Show && parentWidget()->window()->isVisible()) {
        parentWidget()->removeEventFilter(this);
        if (wanted_ && !isVisible()) open();
    }
    return QDialog::eventFilter(watched, event);
}

void ErrorAlert::done(int) { onDismiss_(); }

}  // namespace quorvane
