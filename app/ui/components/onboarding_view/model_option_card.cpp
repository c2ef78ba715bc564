/*
 * Makes a model card out of a QAbstractButton, which supplies clicks and keyboard handling while
 * this class supplies the looks. The labels let the mouse through, so the whole card acts as one
 * button. The chosen state lives in selected_ and changes only through setSelected, not by a
 * click; render then rebuilds the tile and check mark, and paintEvent draws the face, outline and
 * focus ring behind the labels.
 */
#include "app/ui/components/onboarding_view/model_option_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/look/focus_ring.h"
#include "app/ui/look/icons.h"
#include "app/ui/look/rounded_box.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;
using look::TextStyle;

namespace {

constexpr int tileSize = 36;
// Room around the card's face for the keyboard focus ring.
constexpr int ringRoom = 3;
constexpr qreal faceRadius = 10;
constexpr int tileSymbolSize = 20;

// Without this attribute a label would be the widget under the cursor and receive the press in
// place of the card. Returns its argument so it can wrap a label where it is created.
QLabel* passThrough(QLabel* label) {
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

ModelOptionCard::ModelOptionCard(Texts texts, QString icon, QWidget* parent)
    : QAbstractButton(parent),
      texts_(std::move(texts)),
      icon_(std::move(icon)),
      tile_(passThrough(new QLabel)),
      checkmark_(passThrough(new QLabel)) {
    setCursor(Qt::PointingHandCursor);
    // A screen reader reads the card as its title and what it says of the model.
    setAccessibleName(texts_.title);
    setAccessibleDescription(texts_.description);
    tile_->setFixedSize(tileSize, tileSize);
    QSizePolicy keepPlace = checkmark_->sizePolicy();
    // The hidden check mark keeps its space, so choosing a card neither shifts nor rewraps the
    // text.
    keepPlace.setRetainSizeWhenHidden(true);
    checkmark_->setSizePolicy(keepPlace);

    auto* title = passThrough(look::styledLabel(texts_.title, TextStyle::subheadline, QFont::DemiBold));
    auto* badge = passThrough(look::styledLabel(texts_.subtitle, TextStyle::caption2));
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px; padding: 1px 5px;")
                             .arg(look::css(SemanticColor::secondary, 0.2)));
    // The download size is one quantity ("~12 GB download"): a wrap never splits it.
    const QString downloadSize = QString(texts_.downloadSize).replace(QLatin1Char(' '), QChar::Nbsp);
    auto* details = passThrough(look::styledLabel(texts_.description + QStringLiteral(" \u00B7 ") + downloadSize,
                                                  TextStyle::caption, SemanticColor::secondary));
    // One line where the font allows; wrapped rather than cut where it does not.
    details->setWordWrap(true);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    titleRow->addWidget(title);
    titleRow->addWidget(badge);
    titleRow->addStretch(1);

    auto* textColumn = new QVBoxLayout;
    textColumn->setSpacing(2);
    textColumn->addLayout(titleRow);
    textColumn->addWidget(details);

    auto* row = new QHBoxLayout(this);
    // The padding of 12 counts from the painted face, which itself lies 3 inside the widget, hence
    // 15 from the edge.
    row->setContentsMargins(12 + ringRoom, 12 + ringRoom, 12 + ringRoom, 12 + ringRoom);
    row->setSpacing(12);
    row->addWidget(tile_);
    row->addLayout(textColumn, 1);
    row->addWidget(checkmark_);

    render();
}

void ModelOptionCard::setSelected(bool selected) {
    // Skips rebuilding the tile pixmap when nothing has changed.
    if (selected_ == selected) return;
    selected_ = selected;
    render();
}

// Must run after each change of selected_, since the tile and check mark hold finished pixmaps
// that do not follow it.
void ModelOptionCard::render() {
    // The tile: the symbol on an accent square (white on accent when chosen).
    const qreal dpr = devicePixelRatioF();
    // Allocated in device pixels but painted in logical ones: at a ratio of 2 the pixmap is 72 by
    // 72, while the drawing below still uses 36 by 36.
    QPixmap tile(QSize(tileSize, tileSize) * dpr);
    tile.setDevicePixelRatio(dpr);
    tile.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to the label; a pixmap
        // should not be copied while it is being painted on.
        QPainter painter(&tile);
        look::paintRoundedBox(painter, QRectF(0, 0, tileSize, tileSize),
                              look::color(SemanticColor::accent, selected_ ? 1.0 : 0.1), 8);
        // Centres the symbol in the tile: (36 - 20) / 2 = 8 on each side.
        const int inset = (tileSize - tileSymbolSize) / 2;
        painter.drawPixmap(
            QRect(inset, inset, tileSymbolSize, tileSymbolSize),
            look::symbolPixmap(icon_, tileSymbolSize,
                               look::color(selected_ ? SemanticColor::white : SemanticColor::accent), dpr));
    }
    tile_->setPixmap(tile);

    look::setSymbol(*checkmark_, QStringLiteral("checkmark.circle.fill"), 20, SemanticColor::accent);
    checkmark_->setVisible(selected_);
    // The face and outline are drawn in paintEvent and also depend on selected_, so they need a
    // repaint of their own.
    update();
}

void ModelOptionCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The face is inset by ringRoom on each side, which leaves the outer 3 pixels free for the
    // ring. An unselected card passes a clear outline, so both states use the same geometry.
    look::paintRoundedBox(
        painter, QRectF(rect()).adjusted(ringRoom, ringRoom, -ringRoom, -ringRoom),
        selected_ ? look::color(SemanticColor::accent, 0.1) : look::color(SemanticColor::controlBackground),
        faceRadius, look::color(selected_ ? SemanticColor::accent : SemanticColor::clear), 2);
    // Outside the face, apart from the chosen card's outline.
    if (look::showsFocusRing(*this)) look::paintFocusRing(painter, rect(), faceRadius + ringRoom);
}

}  // namespace quorvane
