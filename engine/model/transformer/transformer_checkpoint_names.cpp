/*
 * Swaps the caption embedder's module prefix for its stored name, so "capEmbedNorm.weight" becomes
 * "cap_embedder.0.weight", and returns other paths unchanged.
 */
#include "engine/model/transformer/transformer_checkpoint_names.h"

namespace zimage::TransformerCheckpointNames {

std::string checkpointName(const std::string& path) {
    for (const auto& [module, stored] :
         {std::pair{captionNormModule, captionNorm}, std::pair{captionLinearModule, captionLinear}}) {
        // The dot keeps longer module names from matching.
        const auto prefix = std::string(module) + ".";
        if (path.starts_with(prefix)) return std::string(stored) + "." + path.substr(prefix.size());
    }
    return path;
}

}  // namespace zimage::TransformerCheckpointNames
