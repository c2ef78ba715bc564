#pragma once
// A segmented picker: a row of joined, mutually exclusive segments on a shared
// track, each with an icon and a label; the chosen one is raised.

#include <QIcon>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;

namespace quorvane::look {

class IconSegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit IconSegmentedControl(QWidget* parent = nullptr);

    /// Appends a segment; its index is the number of segments before it.
    void addSegment(const QIcon& icon, const QString& text);
    /// Shows `index` as chosen without emitting `activated`.
    void setCurrentIndex(int index);
    int currentIndex() const;
    QAbstractButton& segment(int index) const;

signals:
    /// The user chose a segment (also the one already chosen).
    void activated(int index);

private:
    QButtonGroup* group_;
    QHBoxLayout* row_;
};

}  // namespace quorvane::look
