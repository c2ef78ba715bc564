/*
 * Resolves the model folder through PipelineUtilities::prepareSnapshot, logging each progress
 * report on the way and the folder at the end; if resolution throws, the final line is not logged
 * and the error reaches the caller.
 */
#include "engine/pipeline/pipeline_snapshot.h"

#include "engine/pipeline/pipeline_utilities.h"

namespace zimage::PipelineSnapshot {

std::filesystem::path prepare(const std::optional<std::string>& model, const std::string& defaultModelId,
                              const std::string& defaultRevision, const kit::log::Logger& logger) {
    auto folder = PipelineUtilities::prepareSnapshot(
        model, defaultModelId, defaultRevision, [&logger](const kit::hub::Progress& progress) {
            logger.info(PipelineUtilities::downloadProgressMessage(progress));
        });
    logger.info("Using model at " + folder.string());
    return folder;
}

}  // namespace zimage::PipelineSnapshot
