#pragma once
// The title row of a form section: the title (plain, or a headline with its
// symbol), the InfoButton explaining it, flexible space, and optionally a value
// or button at the trailing edge.

#include <QWidget>

class QLabel;

namespace quorvane {

class InfoButton;

class SectionTitleRow : public QWidget {
    Q_OBJECT
public:
    SectionTitleRow(const QString& title, const QString& helpText, QWidget* trailing = nullptr,
                    QWidget* parent = nullptr);
    /// A headline title led by a symbol ("Guide Image" with "photo.on.rectangle").
    SectionTitleRow(const QString& symbolName, const QString& title, const QString& helpText,
                    QWidget* trailing = nullptr, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    InfoButton* info() const { return info_; }
    /// Puts a new InfoButton with another text in the old one's place (an open
    /// popover of the old one closes); nothing when the text is the same.
    void setHelpText(const QString& helpText);

private:
    QLabel* title_;
    InfoButton* info_;
};

}  // namespace quorvane
