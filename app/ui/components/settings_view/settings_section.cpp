/*
 * Builds the grouped look of a settings form. Rows go into `rows_`, the layout of `box_`, and the
 * box paints its frame and the hairlines itself from where the rows lie at paint time, so no
 * separator widgets have to be kept in step with rows that are hidden or shown. The free functions
 * supply the scrolling page column, label and value rows, and a standalone hairline.
 */
#include "app/ui/components/settings_view/settings_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/ui/look/rounded_box.h"
#include "app/ui/look/scroll_page.h"
#include "app/ui/look/styled_label.h"

namespace quorvane {

using look::SemanticColor;

namespace {
constexpr int rowGap = 14;
}

/// The rounded box; it draws a hairline in the middle of each gap between two visible rows.
class SettingsSection::Box : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A stroke one pixel wide is centred on its path, so each edge moves in by half a pixel to
        // keep the outline inside the widget.
        look::paintRoundedBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                              look::color(SemanticColor::controlBackground), 8, look::color(SemanticColor::separator),
                              1);
        const QWidget* previous = nullptr;
        painter.setPen(QPen(look::color(SemanticColor::separator), 1));
        // Children come in the order they were added, which is also the layout's order; the layout
        // is itself a child and fails the cast.
        for (const QObject* child : children()) {
            const auto* row = qobject_cast<const QWidget*>(child);
            if (!row || row->isHidden()) continue;
            if (previous) {
                // `bottom()` is the last pixel inside a row, hence the + 1. With a row ending at
                // 29 and the next starting at 44, the line falls at (29 + 44 + 1) / 2 = 37.
                const int y = (previous->geometry().bottom() + row->geometry().top() + 1) / 2;
                painter.drawLine(row->geometry().left(), y, row->geometry().right(), y);
            }
            previous = row;
        }
    }
};

SettingsSection::SettingsSection(const QString& header, QWidget* parent)
    : QWidget(parent),
      box_(new Box),
      rows_(new QVBoxLayout(box_)) {
    rows_->setContentsMargins(14, 10, 14, 10);
    rows_->setSpacing(rowGap);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title =
            look::styledLabel(header, look::TextStyle::subheadline, QFont::DemiBold, SemanticColor::secondary);
        title->setContentsMargins(4, 0, 0, 0);
        column->addWidget(title);
    }
    column->addWidget(box_);
}

void SettingsSection::setRowSpacing(int spacing) { rows_->setSpacing(spacing); }

QWidget* SettingsSection::addRow(QWidget* row) {
    rows_->addWidget(row);
    box_->update();
    return row;
}

QWidget* SettingsSection::addRow(QLayout* row) {
    auto* holder = new QWidget;
    // The box's margins already inset the rows; a layout's own margins would put this row out of
    // line with the others.
    row->setContentsMargins(0, 0, 0, 0);
    holder->setLayout(row);
    return addRow(holder);
}

QVBoxLayout* settingsPageColumn(QWidget& page) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(20);
    look::setScrollingContent(page, content);
    return column;
}

QLayout* labelValueRow(QWidget* label, QWidget* value) {
    // The layout has no parent yet, so the caller must place it, for instance with
    // `addRow(QLayout*)`.
    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(value);
    return row;
}

QLayout* labelValueRow(const QString& label, QWidget* value) { return labelValueRow(new QLabel(label), value); }

QWidget* divider() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    // A plain child widget does not fill its background by default; without this the palette
    // colour would not show.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, look::color(SemanticColor::separator));
    line->setPalette(palette);
    return line;
}

}  // namespace quorvane
