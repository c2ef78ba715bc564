#pragma once
// Three dots under the onboarding pages; the current page's dot is in the accent colour.

#include <QWidget>

namespace quorvane {

class PageIndicator : public QWidget {
    Q_OBJECT
public:
    explicit PageIndicator(int pageCount, QWidget* parent = nullptr);

    void setCurrentPage(int page);
    int currentPage() const { return current_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int count_;
    int current_ = 0;
};

}  // namespace quorvane
