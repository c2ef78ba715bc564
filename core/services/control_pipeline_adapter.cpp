/*
 * Connects the service's `GenerationPipeline` interface to the engine's control pipeline. Both
 * generate calls put the stop token into a copy of the request and hand that on, so the caller's
 * request stays as it was. The adapter class is local here, and the factory at the end is the way
 * to get one.
 */
#include "core/services/generation_pipeline.h"

#include "engine/pipeline/z_image_control_generation_request.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "kit/hub/hub_api.h"

namespace quorvane {

namespace {

/// The engine's control pipeline behind the service's seam.
class ControlPipelineAdapter final : public GenerationPipeline {
public:
    explicit ControlPipelineAdapter(const kit::log::Logger& logger)
        : pipeline_(logger, std::make_shared<kit::hub::HubApi>(kit::hub::HubApi::shared())) {}

    // The stop token travels in the request; the pipeline checks it at the start
    // of each denoising step.
    std::vector<std::uint8_t> generateToMemory(const zimage::ZImageControlGenerationRequest& request,
                                               std::stop_token stop) override {
        return pipeline_.generateToMemory(withCancellation(request, stop));
    }
    std::filesystem::path generate(const zimage::ZImageControlGenerationRequest& request,
                                   std::stop_token stop) override {
        return pipeline_.generate(withCancellation(request, stop));
    }
    void unloadTransformer() override { pipeline_.unloadTransformer(); }

private:
    static zimage::ZImageControlGenerationRequest withCancellation(zimage::ZImageControlGenerationRequest request,
                                                                   std::stop_token stop) {
        // A default-constructed token has no stop state, so `stop_possible()` is false and
        // whatever `cancellation` the request already carries is kept; otherwise the token of this
        // call replaces it.
        if (stop.stop_possible()) request.cancellation = std::move(stop);
        return request;
    }

    zimage::ZImageControlPipeline pipeline_;
};

}  // namespace

std::unique_ptr<GenerationPipeline> makeControlPipeline(const kit::log::Logger& logger) {
    return std::make_unique<ControlPipelineAdapter>(logger);
}

}  // namespace quorvane
