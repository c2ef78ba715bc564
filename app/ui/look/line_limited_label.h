#pragma once
// Wrapped plain text shown in at most a given number of lines; a longer text is
// cut at the end of the last line with an ellipsis. Its height follows the
// lines it shows at its width.

#include <QWidget>

namespace quorvane::look {

class LineLimitedLabel : public QWidget {
    Q_OBJECT
public:
    LineLimitedLabel(int maximumLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    /// The lines drawn at the current width, the last one cut where the text goes on.
    QStringList shownLines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList linesAt(int width) const;

    int maximumLines_;
    QString text_;
};

}  // namespace quorvane::look
