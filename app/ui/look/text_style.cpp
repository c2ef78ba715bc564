/*
 * Derives each text style's font from the application font at the time of the call, as a size step
 * and a weight. Widgets given such a font keep it, so a later change of the application font needs
 * the style set again.
 */
#include "app/ui/look/text_style.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QWidget>

namespace quorvane::look {

namespace {

struct StyleStep {
    qreal pointsFromBody;
    QFont::Weight weight;
};

// Steps from the body size, in points, so the hierarchy keeps its shape whatever
// body size the desktop uses.
StyleStep step(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle: return {11.0, QFont::Normal};
        case TextStyle::title: return {7.0, QFont::Normal};
        case TextStyle::title2: return {4.0, QFont::Normal};
        case TextStyle::title3: return {2.0, QFont::Normal};
        case TextStyle::headline: return {0.0, QFont::DemiBold};
        case TextStyle::subheadline: return {-0.5, QFont::Normal};
        case TextStyle::body: return {0.0, QFont::Normal};
        case TextStyle::callout: return {-0.5, QFont::Normal};
        case TextStyle::footnote: return {-1.0, QFont::Normal};
        case TextStyle::caption: return {-1.0, QFont::Normal};
        case TextStyle::caption2: return {-1.5, QFont::Normal};
        case TextStyle::monospaced: return {0.0, QFont::Normal};
    }
    // Reached only by a value outside the enumeration, which is treated as body text.
    return {0.0, QFont::Normal};
}

}  // namespace

QFont font(TextStyle style) { return font(style, step(style).weight); }

QFont font(TextStyle style, QFont::Weight weight) {
    const QFont body = QGuiApplication::font();
    QFont f = style == TextStyle::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : body;
    // pointSizeF() is -1 for a font sized in pixels, so 10 stands in as the body size.
    const qreal bodyPoints = body.pointSizeF() > 0 ? body.pointSizeF() : 10.0;
    // No style drops below 7 points: with a body of 10, caption2 gets 8.5, but with a body of 8 it
    // gets 7 instead of 6.5.
    f.setPointSizeF(std::max(7.0, bodyPoints + step(style).pointsFromBody));
    f.setWeight(weight);
    return f;
}

void setTextStyle(QWidget& widget, TextStyle style) { widget.setFont(font(style)); }

void setTextStyle(QWidget& widget, TextStyle style, QFont::Weight weight) { widget.setFont(font(style, weight)); }

}  // namespace quorvane::look
