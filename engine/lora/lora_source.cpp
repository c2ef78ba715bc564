#include "engine/lora/lora_source.h"

namespace zimage {

std::string LoRASource::displayName() const {
    if (isLocal()) {
        const auto& url = asLocal().url;
        // A trailing "/" names the folder itself, as its last component.
        return url.has_filename() ? url.filename().string() : url.parent_path().filename().string();
    }
    const auto& id = asHuggingFace().modelId;
    auto slash = id.rfind('/');
    return slash == std::string::npos ? id : id.substr(slash + 1);
}

}  // namespace zimage
