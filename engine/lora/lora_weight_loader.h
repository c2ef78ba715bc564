#pragma once
// Finds a style adapter's safetensors file (on disk, in a local folder or in a
// hub repository, downloading it when needed) and reads it into LoRAWeights
// keyed by transformer parameter path.
//
// Adapter files pair each adapted layer's tensors by a marker in their names:
// ".lora_down." with ".lora_up.", or ".lora_A." with ".lora_B."; the part
// before the marker names the layer (see LoRAKeyMapper). An optional
// "adapter_config.json" beside the file gives "lora_alpha".

#include <filesystem>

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

/// Checks a file without loading it into a network; never throws.
LoRAValidationResult validate(const std::filesystem::path& fileURL);

}  // namespace zimage::LoRAWeightLoader
