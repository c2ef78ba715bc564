/*
 * Fills the client's two function fields either with calls forwarded to one process-wide
 * preprocessing service or with placeholders that must not be called. Building the live value
 * creates nothing; the service is made when one of its operations first runs.
 */
#include "app/dependencies/image_preprocessing_service_client.h"

#include "app/dependencies/shared_service.h"
#include "core/services/z_image_service.h"
#include "kit/store/dependency.h"

namespace quorvane {

namespace {

ImagePreprocessingService& sharedService() {
    static SharedService<ImagePreprocessingService> shared([] {
        return std::make_shared<ImagePreprocessingService>(kit::log::Logger("quorvane.preprocessing"),
                                                           static_cast<int>(ZImageService::maximumDimension));
    });
    // get() returns a temporary shared_ptr, but the static holder keeps its own, so the reference
    // outlives this statement.
    return *shared.get();
}

}  // namespace

ImagePreprocessingServiceClient ImagePreprocessingServiceClient::live() {
    return {
        .processAllModes = [](const std::filesystem::path& url) { return sharedService().processAllModes(url); },
        // No target size: the source is only fitted, never stretched.
        .processInpaintSource =
            [](const std::filesystem::path& url) { return sharedService().processInpaintSource(url); },
    };
}

ImagePreprocessingServiceClient ImagePreprocessingServiceClient::test() {
    // decltype takes each signature from the field itself, so a changed field type carries over
    // here.
    return {
        .processAllModes =
            kit::store::unimplemented<decltype(processAllModes)>("ImagePreprocessingServiceClient.processAllModes"),
        .processInpaintSource = kit::store::unimplemented<decltype(processInpaintSource)>(
            "ImagePreprocessingServiceClient.processInpaintSource"),
    };
}

}  // namespace quorvane
