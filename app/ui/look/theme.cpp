/*
 * Gives the whole application its look: a Fusion-based style, a light or dark palette, a minimum
 * font size and one style sheet. applyTheme() sets these in a fixed order, because the sheet's
 * colours are read from the palette just installed. Single buttons are varied afterwards through
 * dynamic properties that the sheet's selectors match.
 */
#include "app/ui/look/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/semantic_color.h"
#include "app/ui/look/text_style.h"

namespace quorvane::look {

namespace {

// The style sheet repeats these two property names and their values as literal text in its
// selectors, so a change here has to be made there as well.
const char* const buttonStyleProperty = "lookButtonStyle";
const char* const controlSizeProperty = "lookControlSize";

/// The colours of one scheme; the palette is built from them the same way for both.
struct Scheme {
    // Both schemes fill these fields by position, so a field added or moved here must be added or
    // moved in each of them; a swapped pair of colours would still compile.
    QColor window, text, base, alternateBase, button, accent, toolTipBase, light, midlight, mid, dark, shadow,
        disabledHighlight;
};

const Scheme lightScheme{
    QColor(0xF5, 0xF5, 0xF7),
    QColor(0x1D, 0x1D, 0x1F),
    Qt::white,
    QColor(0xF2, 0xF2, 0xF5),
    Qt::white,
    QColor(0x00, 0x7A, 0xFF),
    Qt::white,
    Qt::white,
    QColor(0xE8, 0xE8, 0xED),
    QColor(0xC7, 0xC7, 0xCC),
    QColor(0xA1, 0xA1, 0xA6),
    QColor(0, 0, 0, 0x40),
    QColor(0xB0, 0xB0, 0xB8),
};

const Scheme darkScheme{
    QColor(0x1E, 0x1E, 0x20), QColor(0xF5, 0xF5, 0xF7), QColor(0x2A, 0x2A, 0x2D), QColor(0x32, 0x32, 0x35),
    QColor(0x2C, 0x2C, 0x2F), QColor(0x0A, 0x84, 0xFF), QColor(0x3A, 0x3A, 0x3C), QColor(0x48, 0x48, 0x4A),
    QColor(0x3A, 0x3A, 0x3C), QColor(0x48, 0x48, 0x4A), QColor(0x10, 0x10, 0x12), QColor(0, 0, 0, 0x80),
    QColor(0x48, 0x48, 0x4A),
};

QPalette paletteOf(const Scheme& s) {
    QPalette p;
    // Setting a role without a group writes it for the active, inactive and disabled groups alike,
    // so the disabled exceptions have to come after these lines.
    p.setColor(QPalette::Window, s.window);
    p.setColor(QPalette::WindowText, s.text);
    p.setColor(QPalette::Base, s.base);
    p.setColor(QPalette::AlternateBase, s.alternateBase);
    p.setColor(QPalette::Text, s.text);
    p.setColor(QPalette::Button, s.button);
    p.setColor(QPalette::ButtonText, s.text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, s.accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, s.accent);
    QColor faint = s.text;
    // 0x66 is 102 of 255, so placeholder text shows at 40 percent of the text colour.
    faint.setAlpha(0x66);
    p.setColor(QPalette::PlaceholderText, faint);
    p.setColor(QPalette::ToolTipBase, s.toolTipBase);
    p.setColor(QPalette::ToolTipText, s.text);
    p.setColor(QPalette::Light, s.light);
    p.setColor(QPalette::Midlight, s.midlight);
    p.setColor(QPalette::Mid, s.mid);
    p.setColor(QPalette::Dark, s.dark);
    p.setColor(QPalette::Shadow, s.shadow);
    QColor disabledText = s.text;
    // 0x59 is 89 of 255, about 0.35, the same strength the style sheet gives to disabled text.
    disabledText.setAlpha(0x59);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, s.disabledHighlight);
    return p;
}

QString styleSheet() {
    using C = SemanticColor;
    const QColor accent = color(C::accent);
    // Read from the application palette, like the colours below, so the palette must be in place
    // before the sheet is built.
    const bool dark = isDark(QApplication::palette());
    // Where selectors are equally specific, the later rule wins, so the order of the button rules
    // matters. The small size overrides the padding of a borderless or plain button because it
    // stands after them. The destructive style needs a disabled rule of its own, since its colour
    // stands after the general disabled rule and would otherwise override it.
    QString sheet = QStringLiteral(R"(
QPushButton {
    background: %1; color: %2; border: 1px solid %3; border-radius: 6px;
    padding: 5px 14px; min-height: 18px;
}
QPushButton:hover { background: %4; }
QPushButton:pressed { background: %5; }
QPushButton:disabled { color: %6; background: %7; }
QPushButton[lookButtonStyle="prominent"] {
    background: %8; color: white; border: 1px solid %8;
}
QPushButton[lookButtonStyle="prominent"]:hover { background: %9; border-color: %9; }
QPushButton[lookButtonStyle="prominent"]:pressed { background: %10; border-color: %10; }
QPushButton[lookButtonStyle="prominent"]:disabled { background: %11; border-color: %11; color: %12; }
QPushButton[lookButtonStyle="borderless"] { background: transparent; border: none; color: %8; padding: 2px 4px; }
QPushButton[lookButtonStyle="borderless"]:hover { color: %9; }
QPushButton[lookButtonStyle="plain"] { background: transparent; border: none; padding: 0; min-height: 0; }
QPushButton[lookControlSize="small"] { padding: 2px 10px; min-height: 14px; }
QPushButton[lookButtonStyle="destructive"] { color: %17; }
QPushButton[lookButtonStyle="destructive"]:disabled { color: %6; }
QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox {
    background: %13; border: 1px solid %3; border-radius: 6px; padding: 4px 6px;
    selection-background-color: %8; selection-color: white;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus { border: 1px solid %8; }
QToolTip { background: %14; color: %2; border: 1px solid %3; border-radius: 4px; padding: 4px 6px; }
QMenu { background: %13; color: %2; border: 1px solid %3; padding: 4px; }
QMenu::item { padding: 4px 28px 4px 12px; border-radius: 4px; }
QMenu::item:selected { background: %8; color: white; }
QMenu::item:disabled { color: %6; }
QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle { background: %15; border-radius: 3px; min-height: 24px; min-width: 24px; }
QScrollBar::handle:hover { background: %16; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)");
    // Each call fills the lowest-numbered markers still left in the text: the first seven values
    // go to %1 to %7, the next nine to %8 to %16, and the last to %17. A marker added or dropped
    // shifts all the values after it, so the text and these lists have to be changed together.
    return sheet
        .arg(css(C::controlBackground), css(C::primary), css(C::separator, dark ? 1.4 : 1.3),
             css(dark ? QColor(0x35, 0x35, 0x38) : QColor(0xF0, 0xF0, 0xF3)),
             css(dark ? QColor(0x24, 0x24, 0x27) : QColor(0xE4, 0xE4, 0xE9)), css(C::primary, 0.35),
             css(C::controlBackground, 0.6))
        .arg(css(accent), css(accent.lighter(112)), css(accent.darker(115)), css(C::accent, 0.4), css(C::white, 0.8),
             css(C::textBackground), css(C::controlBackground), css(C::primary, 0.25), css(C::primary, 0.4))
        .arg(css(C::red));
}

/// Fusion, with the dialogs' standard buttons ("OK", "Cancel") as plain text: the
/// desktop's icon theme would give them pictures of its own beside the words.
class ApplicationStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style and passes on to it whatever is not
    // overridden here.
    ApplicationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    // A push button's keyboard focus is the look's ring around it (focus_ring.h),
    // not a dotted frame around its label.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Other widgets, check boxes for instance, keep the focus frame that Fusion draws.
        if (element == PE_FrameFocusRect && qobject_cast<const QPushButton*>(widget)) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

}  // namespace

void applyTheme(QApplication& app) {
    // Taken before the palette is replaced below, while it still shows the scheme the application
    // came up with. A second call would find this theme's own palette and so keep the scheme
    // chosen first.
    const bool dark = isDark(QApplication::palette());
    app.setStyle(new ApplicationStyle);
    QApplication::setPalette(paletteOf(dark ? darkScheme : lightScheme));
    // Below 10 points the caption styles stop being comfortable to read.
    QFont base = QApplication::font();
    // A font sized in pixels reports -1 and is left as it is. A body of 9 points is raised to 10,
    // which puts the caption style at 9.
    if (base.pointSizeF() > 0 && base.pointSizeF() < 10) {
        base.setPointSizeF(10);
        QApplication::setFont(base);
    }
    app.setStyleSheet(styleSheet());
    trackKeyboardFocus(app);
}

void setButtonStyle(QAbstractButton& button, ButtonStyle style) {
    const char* name = "bordered";
    switch (style) {
        // No selector in the sheet names this value, so a bordered button shows the general
        // QPushButton rules; setting it is how a button drops an earlier style.
        case ButtonStyle::bordered: name = "bordered"; break;
        case ButtonStyle::prominent: name = "prominent"; break;
        case ButtonStyle::borderless: name = "borderless"; break;
        case ButtonStyle::plain: name = "plain"; break;
        case ButtonStyle::destructive: name = "destructive"; break;
    }
    button.setProperty(buttonStyleProperty, QString::fromLatin1(name));
    // Qt matches property selectors when a widget is polished, not when a property changes.
    // Without these two calls a button already shown would keep its old look.
    button.style()->unpolish(&button);
    button.style()->polish(&button);
}

void setSmallControlSize(QAbstractButton& button) {
    button.setProperty(controlSizeProperty, QStringLiteral("small"));
    button.setFont(font(TextStyle::subheadline));
    // Measured after the smaller font is set, so that the icon follows it: a line height of 17
    // gives an icon of 13.
    const int symbol = QFontMetrics(button.font()).height() - 4;
    button.setIconSize(QSize(symbol, symbol));
    // Polished again for the same reason as in setButtonStyle(): the sheet's rule for small
    // buttons would not take hold otherwise.
    button.style()->unpolish(&button);
    button.style()->polish(&button);
}

}  // namespace quorvane::look
