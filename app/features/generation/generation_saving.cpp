// Saving the shown image to the gallery, copying and exporting it. None of these
// effects is ever cancelled.

#include <QByteArrayView>

#include "app/features/generation/generation_main_step.h"
#include "core/services/database_service.h"
#include "core/utils/uuid.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;
using Sender = kit::store::Sender<GenerationFeature::Action>;

namespace {

constexpr int thumbnailSize = 256;

}  // namespace

// The thumbnail goes only into the stored row; the shown record keeps none. An
// image already saved, or being saved, is not saved again.
Effect GenerationFeature::MainStep::operator()(const SaveToGallery&) {
    if (!state.currentImage || state.isSavingToGallery || state.isCurrentImageSaved()) return {};
    state.isSavingToGallery = true;
    return Effect::run(
        [saveImage = feature.dependencies.databaseService.saveImage, image = *state.currentImage](const Sender& send) {
            auto result = kit::Result<kit::Unit>::capture([&] {
                GeneratedImage stored = image;
                if (!stored.thumbnailData || stored.thumbnailData->empty()) {
                    // No thumbnail (undecodable data) is no error: the row is stored without one.
                    stored.thumbnailData = DatabaseService::generateThumbnail(stored.imageData, thumbnailSize);
                }
                saveImage(stored);
                return kit::Unit{};
            });
            send(SaveToGalleryCompleted{std::move(result), image.id});
        });
}

Effect GenerationFeature::MainStep::operator()(const SaveToGalleryCompleted& action) {
    state.isSavingToGallery = false;
    if (!action.result.ok()) {
        state.errorMessage = "Failed to save: " + action.result.errorDescription();
        return {};
    }
    state.savedImageId = action.imageId;
    return {};
}

// Done here, on the main thread, where the clipboard lives. Data that does not
// decode leaves the clipboard empty.
Effect GenerationFeature::MainStep::operator()(const CopyToClipboard&) {
    if (!state.currentImage) return {};
    const auto& data = state.currentImage->imageData;
    const QImage image = QImage::fromData(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())));
    feature.dependencies.pasteboard(image.isNull() ? std::nullopt : std::optional<QImage>(image));
    return {};
}

// A fresh name each time; where the file went, or whether the user cancelled,
// is not reported back.
Effect GenerationFeature::MainStep::operator()(const ExportImage&) {
    if (!state.currentImage) return {};
    return Effect::run([saveFile = feature.dependencies.savePanel.saveFile, data = state.currentImage->imageData](
                           const Sender&) { saveFile(data, newUUIDString() + ".png", {ContentType::png()}); });
}

// A row already saved stays in the gallery.
Effect GenerationFeature::MainStep::operator()(const ClearCurrentImage&) {
    state.currentImage.reset();
    return {};
}

}  // namespace quorvane
