#pragma once
// What the generation service needs of the control pipeline: the two entry
// operations and the transformer unload. The real pipeline is adapted to it
// (`makeControlPipeline`); tests hand the service a fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "engine/pipeline/z_image_control_generation_request.h"
#include "kit/log/logger.h"

namespace quorvane {

class GenerationPipeline {
public:
    virtual ~GenerationPipeline() = default;

    /// Runs the request and returns the image as PNG bytes. A stop requested on
    /// `stopToken` ends the request at its next denoising step.
    virtual std::vector<std::uint8_t> generateToMemory(const zimage::ZImageControlGenerationRequest& request,
                                                       std::stop_token stopToken) = 0;
    /// Runs the request and writes the PNG file to its output path, which it returns.
    virtual std::filesystem::path generate(const zimage::ZImageControlGenerationRequest& request,
                                           std::stop_token stopToken) = 0;
    /// Drops the transformer's weights to give memory back.
    virtual void unloadTransformer() = 0;
};

/// Makes the pipeline a service uses, logging through `logger`.
using GenerationPipelineFactory = std::function<std::unique_ptr<GenerationPipeline>(const kit::log::Logger& logger)>;

/// The control pipeline of the engine, with the model hub's shared client.
std::unique_ptr<GenerationPipeline> makeControlPipeline(const kit::log::Logger& logger);

}  // namespace quorvane
