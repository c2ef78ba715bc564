#pragma once
// Guide-image and inpainting-source preprocessing as features see it: one
// preprocessing service for the process, made on first use, fitting pictures
// within the generation service's maximum dimension.

#include <filesystem>
#include <functional>

#include "core/services/image_preprocessing_service.h"

namespace quorvane {

struct ImagePreprocessingServiceClient {
    /// Throws `PreprocessingError`.
    std::function<ImagePreprocessingService::PreprocessingResult(const std::filesystem::path& url)> processAllModes;
    /// Fitted within the maximum dimension, never stretched. Throws `PreprocessingError`.
    std::function<ImagePreprocessingService::InpaintSourceResult(const std::filesystem::path& url)>
        processInpaintSource;

    static ImagePreprocessingServiceClient live();
    /// Both operations stop the process: a test that needs them sets its own.
    static ImagePreprocessingServiceClient test();
};

}  // namespace quorvane
