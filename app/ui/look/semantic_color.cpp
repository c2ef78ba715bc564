/*
 * Turns a colour name into a concrete QColor and writes colours as style sheet text. Texts, accent
 * and backgrounds are read from a palette at each call, while the state colours choose between two
 * constants through isDark(). Nothing is cached or tracked, so a colour kept by a caller does not
 * follow a later palette change.
 */
#include "app/ui/look/semantic_color.h"

#include <QGuiApplication>

namespace quorvane::look {

namespace {

/// A state colour tuned for the light and for the dark scheme.
QColor schemed(const QPalette& palette, QRgb light, QRgb dark) {
    return QColor::fromRgb(isDark(palette) ? dark : light);
}

QColor withOpacity(QColor c, qreal opacity) {
    // The opacity scales the alpha the colour already has: a separator of 0.12 at 0.8 ends up at
    // 0.096. Values outside 0 to 1 are clamped, so the result is never more opaque than the named
    // colour.
    c.setAlphaF(c.alphaF() * std::clamp(opacity, 0.0, 1.0));
    return c;
}

}  // namespace

bool isDark(const QPalette& palette) {
    // Judged from the palette alone; equal lightness counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor color(SemanticColor name, const QPalette& palette, qreal opacity) {
    const bool dark = isDark(palette);
    QColor c;
    switch (name) {
        case SemanticColor::primary: c = palette.color(QPalette::WindowText); break;
        case SemanticColor::secondary:
            c = palette.color(QPalette::WindowText);
            c.setAlphaF(dark ? 0.6 : 0.56);
            break;
        case SemanticColor::placeholderText: c = palette.color(QPalette::PlaceholderText); break;
        case SemanticColor::accent: c = palette.color(QPalette::Highlight); break;
        case SemanticColor::separator:
            c = palette.color(QPalette::WindowText);
            // This replaces the alpha of the palette's text colour rather than scaling it.
            c.setAlphaF(dark ? 0.16 : 0.12);
            break;
        case SemanticColor::windowBackground: c = palette.color(QPalette::Window); break;
        case SemanticColor::controlBackground: c = palette.color(QPalette::Button); break;
        case SemanticColor::textBackground: c = palette.color(QPalette::Base); break;
        case SemanticColor::red: c = schemed(palette, 0xFFFF3B30, 0xFFFF453A); break;
        case SemanticColor::orange: c = schemed(palette, 0xFFFF9500, 0xFFFF9F0A); break;
        case SemanticColor::yellow: c = schemed(palette, 0xFFF5B800, 0xFFFFD60A); break;
        case SemanticColor::green: c = schemed(palette, 0xFF28B446, 0xFF30D158); break;
        case SemanticColor::blue: c = schemed(palette, 0xFF007AFF, 0xFF0A84FF); break;
        case SemanticColor::gray: c = schemed(palette, 0xFF8E8E93, 0xFF98989D); break;
        case SemanticColor::white: c = QColor(255, 255, 255); break;
        case SemanticColor::black: c = QColor(0, 0, 0); break;
        case SemanticColor::clear: c = QColor(0, 0, 0, 0); break;
        case SemanticColor::maskRed: c = QColor(255, 0, 0); break;
    }
    return withOpacity(c, opacity);
}

QColor color(SemanticColor name, qreal opacity) { return color(name, QGuiApplication::palette(), opacity); }

QString css(const QColor& c) {
    // The alpha is written with three decimals and, through QString::number, with a dot in every
    // locale, as a style sheet needs: rgba(29, 29, 31, 0.350).
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

QString css(SemanticColor name, qreal opacity) { return css(color(name, opacity)); }

}  // namespace quorvane::look
