#pragma once
// A row of joined segments of which at most one is selected (a segmented picker).
// The control never changes its own selection on a click: it reports the chosen
// segment through `activated`, and the owner shows what the state then holds with
// `setSelectedIndex`.

#include <QStringList>
#include <QWidget>

namespace quorvane::look {

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);

    int count() const { return static_cast<int>(titles_.size()); }
    QString title(int index) const { return titles_.value(index); }
    /// The selected segment, or -1 when none is.
    int selectedIndex() const { return selected_; }
    /// Selects a segment (-1 for none) without emitting anything.
    void setSelectedIndex(int index);
    /// Where a segment is drawn, in the control's coordinates.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    /// The user chose a segment other than the selected one (click, or the arrow
    /// keys while the control has focus).
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int segmentAt(const QPoint& pos) const;
    void choose(int index);

    QStringList titles_;
    int selected_ = -1;
    int pressed_ = -1;
};

}  // namespace quorvane::look
