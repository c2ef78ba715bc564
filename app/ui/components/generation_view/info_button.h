#pragma once
// The small "info.circle" button placed beside a title or control: pressing it
// opens a popover with a help text (280 points wide, as tall as the text needs);
// pressing it again, or anywhere outside, closes it.

#include <QPushButton>

class QFrame;
class QLabel;

namespace quorvane {

class InfoButton : public QPushButton {
    Q_OBJECT
public:
    explicit InfoButton(const QString& text, QWidget* parent = nullptr);
    ~InfoButton() override;

    const QString& helpText() const { return text_; }
    bool isPopoverShown() const;
    /// The popover (created hidden with the button).
    QFrame* popover() const { return popover_; }

protected:
    /// A button that leaves the screen closes its popover.
    void hideEvent(QHideEvent* event) override;

private:
    void togglePopover();

    QString text_;
    QFrame* popover_;
};

}  // namespace quorvane
