#pragma once
// A row of joined segments of which at most one is selected (a segmented picker).
// The control never changes its own selection on a click: it reports the chosen
// segment through `activated`, and the owner shows what the state then holds with
// `setSelectedIndex`.
// To assistive technology the control is a group of radio buttons, one per
// segment, named by the titles (or by the tips of icon-only segments).
//
// Two looks: `filled` paints the selected segment in the accent colour (form
// pickers); `raised` sets the segments on a faint track and lifts the selected one
// (tool pickers, whose segments may carry an icon before the title).

#include <QIcon>
#include <QList>
#include <QStringList>
#include <QWidget>

namespace quorvane::look {

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    enum class Style { filled, raised };

    explicit SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);
    /// Segments with an icon before each title (`icons` as long as `titles`).
    SegmentedControl(const QStringList& titles, const QList<QIcon>& icons, Style style, QWidget* parent = nullptr);

    int count() const { return static_cast<int>(titles_.size()); }
    QString title(int index) const { return titles_.value(index); }
    QIcon icon(int index) const { return icons_.value(index); }
    /// The tip shown over a segment (an icon-only segment names itself this way).
    void setSegmentToolTip(int index, const QString& text);
    QString segmentToolTip(int index) const { return toolTips_.value(index); }
    Style segmentStyle() const { return style_; }
    /// The selected segment, or -1 when none is.
    int selectedIndex() const { return selected_; }
    /// Selects a segment (-1 for none) without emitting anything.
    void setSelectedIndex(int index);
    /// Where a segment is drawn, in the control's coordinates.
    QRect segmentRect(int index) const;
    /// What names a segment to a screen reader: its title, else its tip.
    QString segmentName(int index) const;
    /// Chooses a segment as a click on it would (assistive technology's press).
    void activateSegment(int index) { choose(index); }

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
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    int segmentAt(const QPoint& pos) const;
    void choose(int index);
    void paintFilled(QPainter& painter);
    void paintRaised(QPainter& painter);
    int iconExtent() const;

    QStringList titles_;
    QList<QIcon> icons_;
    QStringList toolTips_;
    Style style_ = Style::filled;
    int hovered_ = -1;
    int selected_ = -1;
    int pressed_ = -1;
};

}  // namespace quorvane::look
