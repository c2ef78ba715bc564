#include <QClipboard>
#include <QGuiApplication>

#include "app/features/generation/generation_feature.h"
#include "core/utils/uuid.h"
#include "kit/store/dependency.h"

namespace quorvane {

// These two are plain functions without a `test()` value, so each gets a named placeholder instead
// of staying empty.
GenerationFeature::Dependencies::Dependencies()
    : uuid(kit::store::unimplemented<decltype(uuid)>("GenerationFeature.uuid")),
      pasteboard(kit::store::unimplemented<decltype(pasteboard)>("GenerationFeature.pasteboard")) {}

GenerationFeature::Dependencies GenerationFeature::Dependencies::live() {
    // Starts from the test values, so a dependency added later stays a test one until it is set
    // here.
    Dependencies live;
    live.uuid = newUUIDString;
    live.zImageService = ZImageServiceClient::live();
    live.databaseService = DatabaseServiceClient::live();
    live.savePanel = SavePanelClient::live();
    live.openPanel = OpenPanelClient::live();
    live.loraCatalogService = LoRACatalogServiceClient::live();
    live.imagePreprocessingService = ImagePreprocessingServiceClient::live();
    live.localLoRAStorage = LocalLoRAStorageServiceClient::live();
    live.styleFileOpenPanel = StyleFileOpenPanelClient::live();
    live.pasteboard = [](const std::optional<QImage>& image) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        if (image) clipboard->setImage(*image);
    };
    return live;
}

}  // namespace quorvane
