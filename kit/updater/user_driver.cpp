/*
 * Builds the standard driver, whose notices are non-blocking message boxes that delete themselves
 * on closing and report the dismissal through their finished signal.
 */
#include "kit/updater/user_driver.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace kit::updater {

UserDriver UserDriver::standard() {
    return {.showNotice = [](const std::string& text, std::function<void()> dismissed) {
        auto* box = new QMessageBox(QMessageBox::Information, QApplication::applicationDisplayName(),
                                    QString::fromStdString(text), QMessageBox::Ok, QApplication::activeWindow());
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [dismissed = std::move(dismissed)](int) {
            // An empty std::function throws when called, so a notice without a callback is let
            // through.
            if (dismissed) dismissed();
        });
        box->open();
    }};
}

}  // namespace kit::updater
