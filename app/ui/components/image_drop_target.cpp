/*
 * Turns Qt's drag events into the lit flag and passes drops to the owner's callback; entering and
 * dropping both ask image_drop.h what is acceptable.
 */
#include "app/ui/components/image_drop_target.h"

#include <QDragEnterEvent>
#include <QMimeData>

#include "app/ui/components/image_drop.h"

namespace quorvane {

ImageDropTarget::ImageDropTarget(std::function<void(std::filesystem::path)> onDrop, QWidget* parent)
    : QWidget(parent), onDrop_(std::move(onDrop)) {
    setAcceptDrops(true);
}

void ImageDropTarget::setTargeted(bool targeted) {
    // Repaints only on a real change of the flag.
    if (isTargeted_ == targeted) return;
    isTargeted_ = targeted;
    update();
}

void ImageDropTarget::dragEnterEvent(QDragEnterEvent* event) {
    // Only drags the zone would take light it up.
    if (imageDropKind(*event->mimeData()) == ImageDropKind::none) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setTargeted(true);
}

void ImageDropTarget::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void ImageDropTarget::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the light has to go out here, whether or not the
    // drop is taken.
    setTargeted(false);
    if (handleImageDrop(*event->mimeData(), this, onDrop_)) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

}  // namespace quorvane
