#pragma once
// A label that keeps to one line: a text too long for its width is cut (at its
// end or in its middle) with an ellipsis, and the whole text is its tooltip.

#include <QLabel>

namespace quorvane {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

    /// Wide enough for the whole text, so a layout that has the room shows it all.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode mode_;
    QString full_;
};

}  // namespace quorvane
