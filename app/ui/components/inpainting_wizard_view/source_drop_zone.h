#pragma once
// The first step's drop zone: a dashed rounded frame inviting a picture, with
// "Browse Files". It takes what the picture drop targets take (image_drop.h) and
// lights up in the accent colour while such a drag hovers over it.

#include <filesystem>
#include <functional>

#include "app/ui/components/image_drop_target.h"

class QPushButton;

namespace quorvane {

class SourceDropZone : public ImageDropTarget {
    Q_OBJECT
public:
    /// `onDrop` gets the dropped (or written) file on the main thread; `onBrowse` runs for "Browse Files".
    SourceDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                   QWidget* parent = nullptr);

    QPushButton& browseButton() const { return *browse_; }

    /// As large as the zone may be: 500 by 350.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* browse_;
};

}  // namespace quorvane
