#pragma once
// The multi-line prompt editor: a plain text editor on a rounded background, a
// placeholder while it is empty and unfocused, and a border that shows the
// keyboard focus (a 1-point separator line, a 2-point accent line while focused).
//
// The owner shows its value with `setText` (which sends no signal) and hears every
// edit through `textEdited`, with the whole new text. The view keeps no copy.

#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace quorvane {

class PromptTextView : public QWidget {
    Q_OBJECT
public:
    explicit PromptTextView(const QString& placeholder, QWidget* parent = nullptr);

    QString text() const;
    /// Shows `text`; the cursor stays where it is when the text is already shown.
    void setText(const QString& text);

    bool isFocused() const { return focused_; }
    bool isPlaceholderShown() const;
    QPlainTextEdit* editor() const { return editor_; }

signals:
    void textEdited(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void renderPlaceholder();

    QPlainTextEdit* editor_;
    QLabel* placeholder_;
    bool focused_ = false;
};

}  // namespace quorvane
