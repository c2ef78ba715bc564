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

    // The request record carries no stop token yet, so a stop cannot reach the
    // denoising loop from here.
    std::vector<std::uint8_t> generateToMemory(const zimage::ZImageControlGenerationRequest& request,
                                               std::stop_token) override {
        return pipeline_.generateToMemory(request);
    }
    std::filesystem::path generate(const zimage::ZImageControlGenerationRequest& request, std::stop_token) override {
        return pipeline_.generate(request);
    }
    void unloadTransformer() override { pipeline_.unloadTransformer(); }

private:
    zimage::ZImageControlPipeline pipeline_;
};

}  // namespace

std::unique_ptr<GenerationPipeline> makeControlPipeline(const kit::log::Logger& logger) {
    return std::make_unique<ControlPipelineAdapter>(logger);
}

}  // namespace quorvane
