#pragma once
// One tip of the ready page: a light bulb beside the tip's text.

#include <QWidget>

namespace quorvane {

class TipRow : public QWidget {
    Q_OBJECT
public:
    explicit TipRow(const QString& text, QWidget* parent = nullptr);
};

}  // namespace quorvane
