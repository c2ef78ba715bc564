#pragma once
// One group of a settings form: an optional header above a rounded box whose rows
// are divided by hairlines (a hidden row takes its hairline with it).

#include <QWidget>

class QLabel;
class QLayout;
class QVBoxLayout;

namespace quorvane {

class SettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(const QString& header = {}, QWidget* parent = nullptr);

    /// The gap between two rows (its hairline runs through the middle).
    void setRowSpacing(int spacing);

    /// Adds a row to the box and returns it.
    QWidget* addRow(QWidget* row);
    /// Adds a row made of a layout (wrapped in a widget, which is returned).
    QWidget* addRow(QLayout* row);

private:
    class Box;
    Box* box_;
    QVBoxLayout* rows_;
};

/// A settings page: `content` scrolls in the tab, its sections stacked with even spacing.
/// Returns the column to add the sections to.
QVBoxLayout* settingsPageColumn(QWidget& page);

/// A row with `label` at the left, a flexible gap and `value` at the right.
QLayout* labelValueRow(QWidget* label, QWidget* value);
QLayout* labelValueRow(const QString& label, QWidget* value);

/// A hairline across a column.
QWidget* divider();

}  // namespace quorvane
