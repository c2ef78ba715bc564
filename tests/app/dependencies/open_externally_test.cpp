// Folders and links handed to the desktop: where nothing opens them, the user is
// told, with the place to open by hand.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/dependencies/open_externally.h"
#include "tests/app/support/qt_application.h"

namespace quorvane {
namespace {

TEST(OpenExternallyTest, WhatNothingOpensIsSaidWithItsPlace) {
    (void)test::application();
    // Widgets need an existing application object, which is why it is requested first.
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    std::vector<QUrl> asked;
    // Makes an opener that records the URL and reports the given success. The inner lambda
    // outlives this call, so it copies `opens`, while `asked` stays a reference to the test's
    // list.
    const auto opener = [&](bool opens) {
        return [&asked, opens](const QUrl& url) {
            asked.push_back(url);
            return opens;
        };
    };

    // An opener that succeeds must leave no alert behind.
    openExternally(QUrl(QStringLiteral("https://example.org/styles")), opener(true));
    EXPECT_EQ(openFailureAlert(), nullptr);

    // A local folder is shown as a plain path without its file scheme, ready to paste into a file
    // manager; a link is shown whole.
    const struct {
        QUrl url;
        const char* title;
        QString shown;
    } cases[] = {
        {QUrl::fromLocalFile(QStringLiteral("/home/bob/.local/share/Quorvane")), "Couldn't Open the Folder",
         QStringLiteral("/home/bob/.local/share/Quorvane")},
        {QUrl(QStringLiteral("https://example.org/styles")), "Couldn't Open the Link",
         QStringLiteral("https://example.org/styles")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        openExternally(c.url, opener(false));
        QMessageBox* alert = openFailureAlert();
        // Asserted rather than expected, since the alert is dereferenced below.
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(alert->informativeText(), c.shown);
        EXPECT_TRUE(alert->textInteractionFlags() & Qt::TextSelectableByMouse);
        // The alert is dismissed and pending events run, so the next row doesn't find this one's
        // alert.
        alert->button(QMessageBox::Ok)->click();
        QCoreApplication::processEvents();
    }
    // One success and two failures make three: each URL reaches the opener once, with no second
    // try after a failure.
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace quorvane
