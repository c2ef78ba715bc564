#pragma once
// The first step's drop zone: a dashed rounded frame inviting a picture, with
// "Browse Files". It takes what the picture drop targets take (image_drop.h) and
// lights up in the accent colour while such a drag hovers over it.

#include <filesystem>
#include <functional>

#include <QWidget>

class QPushButton;

namespace quorvane {

class SourceDropZone : public QWidget {
    Q_OBJECT
public:
    /// `onDrop` gets the dropped (or written) file on the main thread; `onBrowse` runs for "Browse Files".
    SourceDropZone(std::function<void(std::filesystem::path)> onDrop, std::function<void()> onBrowse,
                   QWidget* parent = nullptr);

    /// Whether an acceptable drag hovers over the zone.
    bool isTargeted() const { return isTargeted_; }
    QPushButton& browseButton() const { return *browse_; }

    /// As large as the zone may be: 500 by 350.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool targeted);

    std::function<void(std::filesystem::path)> onDrop_;
    QPushButton* browse_;
    bool isTargeted_ = false;
};

}  // namespace quorvane
