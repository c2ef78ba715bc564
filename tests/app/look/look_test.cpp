/*
 * Checks the shared look of the views by its results: drawn symbols are rendered to images and
 * their pixels counted, colours are derived from palettes built for the test, and fonts are
 * compared with each other. Log lines are captured as well, since a symbol without a drawing gives
 * itself away only by a placeholder and a debug line. The focus ring tests send clicks and keys to
 * shown windows, where each step builds on the input before it, so their order matters. The
 * segmented control is driven through Qt's accessibility interfaces, the way a screen reader would
 * do it.
 */
#include <QAccessible>
#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/segmented_control.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/styled_label.h"
#include "app/ui/look/text_style.h"
#include "kit/log/logger.h"
#include "tests/app/support/screenshot.h"

namespace quorvane::look {
namespace {

// Every symbol name the views use.
const char* const viewSymbols[] = {
    "arrow.clockwise",
    "arrow.down.circle.fill",
    "arrow.left",
    "arrow.right",
    "arrow.uturn.backward",
    "arrow.uturn.forward",
    "arrow.uturn.left",
    "aspectratio",
    "bolt.fill",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.up.chevron.down",
    "circle",
    "circle.fill",
    "cpu",
    "cube.transparent",
    "dice",
    "doc.on.clipboard",
    "doc.on.doc",
    "eraser.fill",
    "exclamationmark.triangle",
    "figure.stand",
    "folder",
    "gear",
    "gearshape",
    "hourglass",
    "info.circle",
    "internaldrive",
    "lightbulb.fill",
    "lightbulb.min",
    "list.bullet",
    "magnifyingglass.circle",
    "magnifyingglass.circle.fill",
    "paintbrush.fill",
    "paintbrush.pointed",
    "paintbrush.pointed.fill",
    "pencil",
    "pencil.and.outline",
    "photo",
    "photo.artframe",
    "photo.badge.plus",
    "photo.on.rectangle",
    "photo.on.rectangle.angled",
    "plus",
    "plus.circle",
    "slider.horizontal.3",
    "sparkles",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "square.grid.2x2",
    "trash",
    "waveform.path",
    "wand.and.stars",
    "wrench.and.screwdriver",
    "xmark",
    "xmark.circle",
    "xmark.circle.fill",
};

/// Counts pixels with ink, and checks every inked pixel has the tint's hue.
int inkedPixels(const QImage& image, const QColor& tint) {
    int inked = 0;
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor px = img.pixelColor(x, y);
            // Faint edge pixels are left out because premultiplied storage rounds their colour too
            // coarsely. At alpha 10 a channel of 122 is stored as 5 and reads back as about 128;
            // from alpha 128 up one step is at most 2 levels, within the tolerance of 3.
            if (px.alpha() < 128) continue;
            ++inked;
            // EXPECT and not ASSERT: a fatal assertion can only be used in a function returning
            // void, and this one returns the count.
            EXPECT_NEAR(px.red(), tint.red(), 3);
            EXPECT_NEAR(px.green(), tint.green(), 3);
            EXPECT_NEAR(px.blue(), tint.blue(), 3);
        }
    }
    return inked;
}

TEST(IconsTest, EveryViewSymbolHasATintedDrawing) {
    const QColor tint(0x00, 0x7A, 0xFF);
    // Capturing has to start before the first symbol is drawn, or an early complaint would be
    // lost.
    kit::log::LogCapture log;
    for (const char* name : viewSymbols) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(hasSymbol(QString::fromLatin1(name)));
        const QImage image = symbolPixmap(QString::fromLatin1(name), 48, tint).toImage();
        // The limits below are worked out for 48 x 48 pixels, so another size ends the test here.
        ASSERT_EQ(image.size(), QSize(48, 48));
        const int inked = inkedPixels(image, tint);
        // Of 2304 pixels more than 57 and fewer than 2073 must be inked.
        EXPECT_GT(inked, 48 * 48 / 40);      // something is drawn
        EXPECT_LT(inked, 48 * 48 * 9 / 10);  // and it is not a filled square
    }
    // An unknown name would leave a debug line here, so an empty log means no symbol fell back to
    // the placeholder.
    EXPECT_TRUE(log.messages("quorvane.look").empty());
}

TEST(IconsTest, CutOutsOfFilledSymbolsStayClear) {
    // The middle of a filled check circle's check is see-through, the rim is ink.
    const QImage image = symbolPixmap(QStringLiteral("checkmark.circle.fill"), 96, QColor(Qt::green)).toImage();
    // The point is given on a 240-unit grid and scaled to 96 pixels: 105 becomes 42 and 150
    // becomes 60. The multiplication must come first, as 105 / 240 alone is 0 in integers.
    EXPECT_EQ(image.pixelColor(96 * 105 / 240, 96 * 150 / 240).alpha(), 0);  // on the check's corner
    // Near the top in the middle, above the check, where the filled circle must be fully opaque.
    EXPECT_EQ(image.pixelColor(48, 10).alpha(), 255);
}

TEST(IconsTest, UnknownNameGivesThePlaceholderAndOneDebugLine) {
    kit::log::LogCapture log;
    const QString unknown = QStringLiteral("no.such.symbol");
    EXPECT_FALSE(hasSymbol(unknown));
    // Asked for twice here and drawn once more below, yet the log may hold just one line: a view
    // that repaints must not flood it.
    const QIcon first = icon(unknown, SemanticColor::accent);
    const QIcon second = icon(unknown, SemanticColor::accent);
    EXPECT_FALSE(first.isNull());
    const QImage drawn = symbolPixmap(unknown, 32, color(SemanticColor::accent)).toImage();
    EXPECT_GT(inkedPixels(drawn, color(SemanticColor::accent)), 0);
    // The icon and the direct drawing must agree pixel by pixel, so an unknown name looks the same
    // whichever way it is asked for.
    EXPECT_EQ(first.pixmap(32).toImage(), drawn);
    const auto lines = log.messages("quorvane.look", kit::log::Level::debug);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no.such.symbol"), std::string::npos);
}

TEST(IconsTest, DisabledIconsAreFaded) {
    const QIcon trash = icon(QStringLiteral("trash"), QColor(Qt::red));
    const QImage normal = trash.pixmap(QSize(32, 32), QIcon::Normal).toImage();
    const QImage disabled = trash.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
    // The strongest alpha in the whole picture is compared, since a single fixed pixel could lie
    // outside the drawing or on a soft edge.
    int maxNormal = 0, maxDisabled = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            maxNormal = std::max(maxNormal, normal.pixelColor(x, y).alpha());
            maxDisabled = std::max(maxDisabled, disabled.pixelColor(x, y).alpha());
        }
    EXPECT_EQ(maxNormal, 255);
    EXPECT_LT(maxDisabled, 128);
}

TEST(SemanticColorTest, FollowsThePaletteAndItsScheme) {
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    // An unlikely colour, so that finding it again as the accent proves it was taken from the
    // palette and is no built-in blue.
    light.setColor(QPalette::Highlight, QColor(1, 2, 3));
    // A copy of the light palette, so the two differ only in window and text colour and the
    // highlight stays the same.
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);

    EXPECT_FALSE(isDark(light));
    EXPECT_TRUE(isDark(dark));
    EXPECT_EQ(color(SemanticColor::accent, light), QColor(1, 2, 3));
    // QColor keeps alpha as an integer, so 0.1 does not come back exactly.
    EXPECT_NEAR(color(SemanticColor::accent, light, 0.1).alphaF(), 0.1, 0.01);
    EXPECT_NE(color(SemanticColor::green, light), color(SemanticColor::green, dark));
    // The mask colour is the same in both schemes, unlike green above, which has a shade for each.
    EXPECT_EQ(color(SemanticColor::maskRed, light), QColor(255, 0, 0));
    EXPECT_EQ(color(SemanticColor::maskRed, dark), QColor(255, 0, 0));
    EXPECT_EQ(color(SemanticColor::clear, light).alpha(), 0);
    const QColor secondary = color(SemanticColor::secondary, dark);
    // rgb() leaves the alpha out, so this compares the hue alone: secondary is the text colour
    // made partly transparent, which the next line checks.
    EXPECT_EQ(secondary.rgb(), QColor(Qt::white).rgb());
    EXPECT_LT(secondary.alphaF(), 1.0);
    // Alpha is written as a fraction with three decimals, so 255 becomes 1.000.
    EXPECT_EQ(css(QColor(10, 20, 30, 255)), QStringLiteral("rgba(10, 20, 30, 1.000)"));
}

TEST(SemanticColorTest, TextCanBeTintedAgain) {
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    // Set before the label is made, so that the label takes its colours from these known values
    // and not from the desktop's.
    parent.setPalette(palette);
    QLabel* label = styledLabel(QStringLiteral("Step"), TextStyle::caption2, SemanticColor::primary, &parent);
    const auto textColor = [&] { return label->palette().color(QPalette::WindowText); };

    const QColor primary = color(SemanticColor::primary, palette);
    const QColor secondary = color(SemanticColor::secondary, palette);
    // If the two colours were equal, the checks below would pass even if nothing were tinted.
    ASSERT_NE(primary, secondary);
    EXPECT_EQ(textColor(), primary);
    // The second round catches a tint worked out from the label's current colour: secondary made
    // from an already faded text would come out fainter each time.
    for (int round = 0; round < 2; ++round) {
        setTextColor(*label, SemanticColor::secondary);
        EXPECT_EQ(textColor(), secondary) << "round " << round;
        setTextColor(*label, SemanticColor::primary);
        EXPECT_EQ(textColor(), primary) << "round " << round;
    }
}

TEST(TextStyleTest, KeepsTheHierarchy) {
    // pointSizeF() is -1 for a font sized in pixels, so these comparisons only mean something
    // while the styles use point sizes.
    const auto size = [](TextStyle s) { return font(s).pointSizeF(); };
    EXPECT_GT(size(TextStyle::largeTitle), size(TextStyle::title));
    EXPECT_GT(size(TextStyle::title), size(TextStyle::title2));
    EXPECT_GT(size(TextStyle::title2), size(TextStyle::title3));
    EXPECT_GT(size(TextStyle::title3), size(TextStyle::body));
    // A headline is set off from the body by its weight, not by its size.
    EXPECT_EQ(size(TextStyle::headline), size(TextStyle::body));
    EXPECT_GT(font(TextStyle::headline).weight(), font(TextStyle::body).weight());
    EXPECT_GT(size(TextStyle::body), size(TextStyle::caption));
    EXPECT_GT(size(TextStyle::caption), size(TextStyle::caption2));
    // QFontInfo describes the font that was really found on the system, whereas the QFont only
    // says what was asked for.
    EXPECT_TRUE(QFontInfo(font(TextStyle::monospaced)).fixedPitch());
    EXPECT_EQ(font(TextStyle::title, QFont::Bold).weight(), QFont::Bold);
}

TEST(IconsTest, ContactSheetScreenshot) {
    // Every symbol in the colours views use, for a person to look over.
    QWidget sheet;
    auto* grid = new QGridLayout(&sheet);
    const SemanticColor tints[] = {SemanticColor::primary, SemanticColor::accent, SemanticColor::secondary,
                                   SemanticColor::green, SemanticColor::orange};
    const QStringList names = symbolNames();
    for (int i = 0; i < names.size(); ++i) {
        auto* caption = new QLabel(names[i]);
        caption->setFont(font(TextStyle::caption2));
        // Three symbols share a row and each takes seven columns: the caption, five tints and an
        // empty one. Symbol 4 lands in row 1 with its caption in column 7 and its tints in columns
        // 8 to 12.
        grid->addWidget(caption, i / 3, (i % 3) * 7);
        for (int t = 0; t < 5; ++t) {
            auto* label = new QLabel;
            // Only the first tint is drawn large, at 32 pixels; the others are 20.
            setSymbol(*label, names[i], t == 0 ? 32 : 20, tints[t]);
            grid->addWidget(label, i / 3, (i % 3) * 7 + 1 + t);
        }
    }
    sheet.setAutoFillBackground(true);
    const QString path = test::saveScreenshot(sheet, "look", "symbols");
    EXPECT_EQ(QImage(path).size(), sheet.size());
}

}  // namespace
}  // namespace quorvane::look

namespace quorvane {
namespace {

TEST(FocusRingTest, ShowsOnlyAfterTheKeyboardWasUsed) {
    QWidget window;
    auto* first = new QPushButton(QStringLiteral("First"), &window);
    auto* second = new QPushButton(QStringLiteral("Second"), &window);
    // Both buttons start at the same corner; moved apart, a click or a ring can be told to belong
    // to one of them.
    second->move(0, 40);
    window.show();
    // Only a widget in the active window has the focus, and all checks below are about the focused
    // button.
    QApplication::setActiveWindow(&window);

    // A click focuses the button; no ring.
    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_TRUE(first->hasFocus());
    EXPECT_FALSE(look::showsFocusRing(*first));
    // The clicked button goes away: Qt hands the focus on as if by Tab, still no ring.
    first->setEnabled(false);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_FALSE(look::showsFocusRing(*second));
    // A modifier alone (held for a click) is not the keyboard in use.
    QTest::keyClick(second, Qt::Key_Control);
    EXPECT_FALSE(look::showsFocusRing(*second));
    // Any other key shows it where the focus is, and a click hides it again.
    QTest::keyClick(second, Qt::Key_Shift, Qt::ShiftModifier);
    EXPECT_FALSE(look::showsFocusRing(*second));
    QTest::keyClick(second, Qt::Key_Down);
    EXPECT_TRUE(look::showsFocusRing(*second));
    // The ring belongs to the focused button alone; keyboard use does not light up the others.
    EXPECT_FALSE(look::showsFocusRing(*first));
    // A push button's ring is drawn around it, by a widget beside it.
    const auto ringAround = [&](QPushButton* button) {
        // A ring is recognised by its shape: a visible direct child of the window, not a button,
        // that encloses the button and is larger than it.
        for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!qobject_cast<QPushButton*>(child) && child->isVisible() &&
                child->geometry().contains(button->geometry()) && child->geometry() != button->geometry())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(ringAround(second));
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_FALSE(look::showsFocusRing(*second));
    EXPECT_FALSE(ringAround(second));
}

TEST(FocusRingTest, ARingAroundAButtonLaidOutFlushInItsContainerIsNotClipped) {
    // The Generate button fills a container with no margins: a ring drawn on that
    // container would be cut off on every side.
    QWidget window;
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* container = new QWidget;
    auto* inner = new QVBoxLayout(container);
    inner->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton(QStringLiteral("Generate"));
    inner->addWidget(button);
    outer->addWidget(container);
    window.resize(240, 80);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    button->setFocus(Qt::TabFocusReason);
    // Focus by Tab reason is not enough in itself; a key that counts as keyboard use has to
    // follow, and Down does.
    QTest::keyClick(button, Qt::Key_Down);
    ASSERT_TRUE(look::showsFocusRing(*button));
    // The button's own geometry is relative to its container, so it is mapped to the window before
    // being compared with widgets that have other parents.
    const QRect buttonInWindow(button->mapTo(&window, QPoint()), button->size());
    QWidget* ring = nullptr;
    for (QWidget* child : window.findChildren<QWidget*>()) {
        // The container is exactly as large as the button and encloses it, so it must not be taken
        // for the ring.
        if (child == button || child == container || !child->isVisible()) continue;
        const QRect inWindow(child->mapTo(&window, QPoint()), child->size());
        if (inWindow.contains(buttonInWindow) && inWindow != buttonInWindow) ring = child;
    }
    ASSERT_NE(ring, nullptr);
    // Qt clips a child to its parent's area, so the ring is seen whole only if its parent has room
    // for it on every side.
    EXPECT_TRUE(ring->parentWidget()->rect().contains(ring->geometry()));

    // When the container moves, the ring follows the button.
    outer->setContentsMargins(30, 20, 30, 20);
    // New margins take effect when the layout next runs in the event loop. The button's left edge
    // then goes from 12 to 30 and its width from 216 to 180, and the ring must have followed.
    QTest::qWait(20);
    const QRect moved(button->mapTo(&window, QPoint()), button->size());
    EXPECT_TRUE(QRect(ring->mapTo(&window, QPoint()), ring->size()).contains(moved));
}

TEST(SegmentedControlTest, EachSegmentIsANamedRadioButtonForAssistiveTechnology) {
    // Titled segments are named by their titles; an icon-only one by its tip.
    look::SegmentedControl control({QStringLiteral("Brief"), QString()},
                                   {QIcon(), look::icon(QStringLiteral("list.bullet"))},
                                   look::SegmentedControl::Style::raised);
    control.setSegmentToolTip(1, QStringLiteral("List"));
    control.setAccessibleName(QStringLiteral("View"));
    control.setSelectedIndex(1);
    control.resize(200, 30);
    control.show();
    // No segment has the index -1, so a 0 below can only have come from the signal.
    int activated = -1;
    QObject::connect(&control, &look::SegmentedControl::activated, [&](int index) { activated = index; });

    // Qt owns these interfaces and keeps them with the widget, so they are not deleted here.
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&control);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->text(QAccessible::Name), QStringLiteral("View"));
    // Fatal, because the two children are used without a null check from here on.
    ASSERT_EQ(group->childCount(), 2);
    QAccessibleInterface* brief = group->child(0);
    QAccessibleInterface* list = group->child(1);
    EXPECT_EQ(brief->role(), QAccessible::RadioButton);
    EXPECT_EQ(brief->text(QAccessible::Name), QStringLiteral("Brief"));
    EXPECT_EQ(list->text(QAccessible::Name), QStringLiteral("List"));
    EXPECT_FALSE(brief->state().checked);
    EXPECT_TRUE(list->state().checked);
    EXPECT_EQ(group->indexOfChild(list), 1);
    EXPECT_EQ(brief->parent(), group);
    // rect() and childAt() both use screen coordinates, so no mapping is needed, but the control
    // has to be shown at a real size first.
    const QRect onScreen = list->rect();
    EXPECT_EQ(group->childAt(onScreen.center().x(), onScreen.center().y()), list);

    // Pressing a segment chooses it as a click would; the owner then selects it.
    brief->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(activated, 0);
    // The signal only reports the press; the test plays the owner and selects the segment itself.
    // The same two interfaces must then report the new state.
    control.setSelectedIndex(0);
    EXPECT_TRUE(brief->state().checked);
    EXPECT_FALSE(list->state().checked);
}

}  // namespace
}  // namespace quorvane
