/*
 * Derives a light record from a full stored image and turns such a record back into generation
 * parameters. The second step shares its template with the full image, so both repeat a picture
 * with identical settings.
 */
#include "core/models/gallery_item.h"

namespace quorvane {

GalleryItem GalleryItem::from(const GeneratedImage& image) {
    return GalleryItem{
        .id = image.id,
        .prompt = image.prompt,
        .negativePrompt = image.negativePrompt,
        .width = image.width,
        .height = image.height,
        .steps = image.steps,
        .guidanceScale = image.guidanceScale,
        .seed = image.seed,
        .modelVariant = image.modelVariant,
        .createdAt = image.createdAt,
        .filePath = image.filePath,
    };
}

GenerationParameters GalleryItem::toParameters() const { return storedParameters(*this); }

}  // namespace quorvane
