#include "app/ui/look/divider.h"

#include <QPainter>
#include <QWidget>

#include "app/ui/look/semantic_color.h"

namespace quorvane::look {

namespace {

class Divider : public QWidget {
public:
    explicit Divider(Qt::Orientation orientation) {
        setObjectName(QStringLiteral("divider"));
        if (orientation == Qt::Horizontal) {
            setFixedHeight(1);
            setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        } else {
            setFixedWidth(1);
            setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), color(SemanticColor::separator, 1.3));
    }
};

}  // namespace

QWidget* divider(Qt::Orientation orientation) { return new Divider(orientation); }

}  // namespace quorvane::look
