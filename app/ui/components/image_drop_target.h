#pragma once
// A widget that takes dropped pictures by the rule of image_drop.h: it lights up
// (`isTargeted`) only while a drag it would take hovers over it, and hands the
// dropped or written file to its owner. Subclasses draw the zone.

#include <filesystem>
#include <functional>

#include <QWidget>

namespace quorvane {

class ImageDropTarget : public QWidget {
    Q_OBJECT
public:
    /// `onDrop` gets the file on the main thread (later, for dropped image data).
    explicit ImageDropTarget(std::function<void(std::filesystem::path)> onDrop, QWidget* parent = nullptr);

    /// Whether an acceptable drag hovers over the zone.
    bool isTargeted() const { return isTargeted_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void setTargeted(bool targeted);

    std::function<void(std::filesystem::path)> onDrop_;
    bool isTargeted_ = false;
};

}  // namespace quorvane
