// The settings' alerts keep their titles whole: a window manager writes the title
// in the title bar beside its buttons, so a box narrower than that cuts it.

#include <QFontMetrics>
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/ui/components/settings_view/settings_alert.h"
#include "tests/app/support/qt_application.h"
#include "tests/app/support/screenshot.h"

namespace quorvane::test {
namespace {

TEST(SettingsAlert, IsWideEnoughForItsTitleInATitleBar) {
    struct Case {
        const char* title;
        const char* message;
        const char* screenshot;
    };
    const Case cases[] = {
        {"Delete Downloaded Models?", "This will delete 6.25 GB of downloaded AI models.", "alert_long_title"},
        {"Import Failed", "Bad file.", "alert_short_message"},
        {"Delete LoRA?", "", "alert_no_message"},
    };
    QWidget window;
    window.resize(600, 400);
    window.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QMessageBox* alert = makeAlert(&window, QString::fromUtf8(c.title), QString::fromUtf8(c.message));
        alert->addButton(QMessageBox::Ok);
        alert->show();
        QFont bold = alert->font();
        bold.setBold(true);
        // The title in bold, the window icon and three title-bar buttons of about 30 each.
        const int needed = QFontMetrics(bold).horizontalAdvance(alert->windowTitle()) + 120;
        EXPECT_GE(alert->width(), needed);
        saveScreenshot(*alert, "settings", c.screenshot);
        delete alert;
    }
}

}  // namespace
}  // namespace quorvane::test
