#pragma once
// The guide image's drop zone: a dashed rounded frame 100 points high inviting a
// picture. It takes what the picture drop targets take (image_drop.h), lights up
// while such a drag hovers over it, and a click anywhere on it browses for a file,
// as do Space and Return once Tab has brought the focus to it.

#include <filesystem>
#include <functional>

#include "app/ui/components/image_drop_target.h"

namespace quorvane {

class GuideDropZone : public ImageDropTarget {
    Q_OBJECT
public:
    GuideDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                  QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onBrowse_;
    bool pressed_ = false;
};

}  // namespace quorvane
