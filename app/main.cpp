/*
 * Sets up the Qt application and its theme, launches the app object and runs the event loop.
 */
#include <chrono>

#include <QApplication>

#include "app/quorvane_app.h"
#include "app/ui/look/theme.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quorvane"));
    quorvane::look::applyTheme(application);

    // Declared after `application`, so it is destroyed first, while the QApplication still exists.
    quorvane::QuorvaneApp app;
    app.launch();
    QApplication::exec();
    quorvane::QuorvaneApp::endProcessWithin(std::chrono::seconds(10));
    return 0;
}
