/*
 * Swaps the application's palette for a dark one and reapplies the theme, then undoes both in the
 * same order on destruction.
 */
#include "tests/app/support/dark_look.h"

#include <QApplication>

#include "app/ui/look/theme.h"
#include "tests/app/support/qt_application.h"

namespace quorvane::test {

// The old palette is copied before the body replaces it.
DarkLook::DarkLook() : previous_(QApplication::palette()) {
    QPalette desktop;
    desktop.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    desktop.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    QApplication::setPalette(desktop);
    look::applyTheme(application());
}

DarkLook::~DarkLook() {
    QApplication::setPalette(previous_);
    look::applyTheme(application());
}

}  // namespace quorvane::test
