#pragma once
// A small indeterminate activity indicator: a turning arc, animated while shown.

#include <QTimer>
#include <QWidget>

namespace quorvane::look {

class ActivityIndicator : public QWidget {
    Q_OBJECT
public:
    /// `diameter` in device-independent pixels (the platform's small spinner at 0.7 is about 14).
    explicit ActivityIndicator(int diameter = 14, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace quorvane::look
