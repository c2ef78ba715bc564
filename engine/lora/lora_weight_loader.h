#pragma once
// Finds a style adapter's safetensors file (on disk, in a local folder or in a
// hub repository, downloading it when needed) and reads it into LoRAWeights
// keyed by transformer parameter path.
//
// Adapter files pair each adapted layer's tensors by a marker in their names:
// ".lora_down." with ".lora_up.", or ".lora_A." with ".lora_B."; the part
// before the marker names the layer (see LoRAKeyMapper). An optional
// "adapter_config.json" beside the file gives "lora_alpha".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/lora/lora_configuration.h"
#include "engine/lora/lora_error.h"
#include "engine/lora/lora_source.h"
#include "engine/lora/lora_validation_result.h"
#include "engine/lora/lora_weights.h"

namespace zimage::LoRAWeightLoader {

/// The local safetensors file of a source. Throws LoRAError (fileNotFound,
/// downloadFailed, noSafetensorsFound).
std::filesystem::path resolveSource(const LoRASource& source);

/// Reads an adapter file. Throws LoRAError::fileNotFound, the safetensors
/// reader's errors unchanged, and LoRAError::invalidFormat when the file holds
/// no complete pair.
LoRAWeights load(const std::filesystem::path& fileURL);
/// resolveSource, then load; the configuration's scale is not used here.
LoRAWeights load(const LoRAConfiguration& configuration);

/// Whether `resolveSource` finds the source without downloading anything.
bool isOnThisMachine(const LoRASource& source);

/// What tells a local adapter file's contents apart without reading them: its size
/// and last write time, so a file replaced at the same path counts as another
/// adapter. Absent for a hub source (its files are kept by revision) and for a file
/// that cannot be read.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStamp(const LoRASource& source);

/// Whether the tensor names hold a layer's down matrix and its up matrix, as
/// loading pairs them ("….lora_down.…"/"….lora_up.…" or "….lora_A.…"/"….lora_B.…").
bool holdsAdapterPair(const std::vector<std::string>& tensorNames);

/// Checks a file without loading it into a network; never throws.
LoRAValidationResult validate(const std::filesystem::path& fileURL);

}  // namespace zimage::LoRAWeightLoader
