#pragma once
// One row of the main window's sidebar: a symbol and a label spanning the
// column, drawn on an accent tint while its panel is the one shown. Whether it is
// shown as selected is set from the state, never by a click. A focus ring shows
// only while the keyboard is in use (look/focus_ring.h), so that a focus the
// window handed over by itself never looks like a second selection.

#include <QAbstractButton>

namespace quorvane {

class SidebarButton : public QAbstractButton {
    Q_OBJECT

public:
    SidebarButton(const QString& text, const QString& symbolName, QWidget* parent = nullptr);

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    QString symbolName() const { return symbolName_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbolName_;
    bool selected_ = false;
    bool hovered_ = false;
};

}  // namespace quorvane
