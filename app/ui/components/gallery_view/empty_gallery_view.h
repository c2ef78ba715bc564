#pragma once
// What the browsing column shows when there is nothing to list: an invitation to
// generate, or, during a search, that nothing matches it.

#include <string>

#include <QWidget>

class QLabel;

namespace quorvane {

class EmptyGalleryView : public QWidget {
    Q_OBJECT

public:
    explicit EmptyGalleryView(QWidget* parent = nullptr);

    void setSearchText(const std::string& searchText);

    QLabel& titleLabel() const { return *title_; }
    QLabel& hintLabel() const { return *hint_; }

private:
    QLabel* title_;
    QLabel* hint_;
};

}  // namespace quorvane
