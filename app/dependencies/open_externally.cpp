/*
 * Tries to open a folder or link and, on failure, shows an alert that replaces any earlier one.
 */
#include "app/dependencies/open_externally.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>

namespace quorvane {

namespace {

// QPointer turns null by itself once the box is deleted, so a closed alert leaves no dangling
// pointer here.
QPointer<QMessageBox>& shownAlert() {
    static QPointer<QMessageBox> alert;
    return alert;
}

}  // namespace

void openExternally(const QUrl& url, const std::function<bool(const QUrl&)>& open) {
    const bool opened = open ? open(url) : QDesktopServices::openUrl(url);
    if (opened) return;
    // Anything that is not a file URL gets the link wording and its full address.
    const bool folder = url.isLocalFile();
    const QString where = folder ? url.toLocalFile() : url.toString();
    if (shownAlert()) shownAlert()->close();
    const QString title = folder ? QStringLiteral("Couldn't Open the Folder") : QStringLiteral("Couldn't Open the Link");
    const QString text = folder ? QStringLiteral("No file manager on this computer opened the folder.")
                                : QStringLiteral("No web browser on this computer opened the link.");
    auto* alert = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
    alert->setInformativeText(where);
    alert->setTextInteractionFlags(Qt::TextSelectableByMouse);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    shownAlert() = alert;
    // open() returns at once, unlike exec(), so the box lives on the heap and WA_DeleteOnClose
    // frees it.
    alert->open();
}

QMessageBox* openFailureAlert() { return shownAlert(); }

}  // namespace quorvane
