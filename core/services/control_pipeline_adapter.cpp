#include "core/services/generation_pipeline.h"

#include "engine/pipeline/control_pipeline_error.h"

namespace quorvane {

namespace {

/// Stands in until the engine's control pipeline is available.
class UnavailablePipeline final : public GenerationPipeline {
public:
    std::vector<std::uint8_t> generateToMemory(const zimage::ZImageControlGenerationRequest&,
                                               std::stop_token) override {
        throw zimage::ControlPipelineError::notImplemented();
    }
    std::filesystem::path generate(const zimage::ZImageControlGenerationRequest&, std::stop_token) override {
        throw zimage::ControlPipelineError::notImplemented();
    }
    void unloadTransformer() override {}
};

}  // namespace

std::unique_ptr<GenerationPipeline> makeControlPipeline(const kit::log::Logger&) {
    return std::make_unique<UnavailablePipeline>();
}

}  // namespace quorvane
