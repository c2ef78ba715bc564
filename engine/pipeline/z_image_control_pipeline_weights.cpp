// Control-network weights: a local safetensors file, a local folder (weight
// files and an optional "controlnet_quantization.json") or a hub repository.

#include <algorithm>

#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/quantization/z_image_quantizer.h"
#include "engine/support/file_system.h"
#include "engine/weights/model_resolution.h"
#include "engine/weights/safe_tensors_reader.h"

namespace zimage {

namespace fs = std::filesystem;

namespace {

// These filters go to ModelResolution::resolve. The JSON pattern matters as much as the weights:
// without it a downloaded folder would hold no quantization manifest, and loadSafetensorsFile
// would refuse its packed tensors.
const std::vector<std::string> controlnetFilePatterns = {"*.safetensors", "*.json"};
constexpr const char* defaultRevision = "main";

/// Packed weights, or the scales and offsets that go with them.
bool isQuantizedTensor(const SafeTensorMetadata& entry) {
    // The name suffixes are needed because scales and offsets are not uint32 and look like
    // ordinary tensors by type. The match is on the plural: "x.biases" counts as quantization
    // data, while a layer's own "x.bias" does not and is converted like other weights.
    return entry.dtype == mx::uint32 || entry.name.ends_with(".scales") || entry.name.ends_with(".biases");
}

void reportLoading(const ZImageControlPipeline::ProgressCallback& progressCallback) {
    if (progressCallback)
        progressCallback(ControlProgress{.stage = "Loading ControlNet",
                                         .stepIndex = 0,
                                         .totalSteps = 0,
                                         .fractionCompleted = 0,
                                         .enhancedPrompt = std::nullopt});
}

}  // namespace

ZImageControlPipeline::ControlnetWeightsResult ZImageControlPipeline::loadControlnetWeights(
    const std::string& controlnetSpec, const std::optional<std::string>& preferredFile, mx::Dtype dtype,
    const ProgressCallback& progressCallback) const {
    const fs::path url(controlnetSpec);
    // With an error code the filesystem calls do not throw: a path that cannot be examined counts
    // as absent and goes on to the hub id test.
    std::error_code ec;
    const bool exists = fs::exists(url, ec);

    if (exists && controlnetSpec.ends_with(".safetensors")) {
        reportLoading(progressCallback);
        logger.info("Loading controlnet from local file: " + controlnetSpec);
        // A file named directly is loaded without looking for a manifest, so packed tensors in it
        // are refused and the result carries no manifest.
        return {loadSafetensorsFile(url, dtype, false), std::nullopt};
    }
    if (exists && fs::is_directory(url, ec)) {
        reportLoading(progressCallback);
        logger.info("Loading controlnet from local directory: " + controlnetSpec);
        return loadControlnetFromDirectory(url, dtype, preferredFile);
    }
    if (ModelResolution::isHuggingFaceModelId(controlnetSpec)) {
        logger.info("Resolving controlnet from HuggingFace: " + controlnetSpec);
        // The callback is captured by reference, so this lambda must not outlive the call.
        auto onProgress = [this, &progressCallback](const kit::hub::Progress& progress) {
            // The cast truncates, so 0.257 is logged as 25%; the callback below gets the fraction
            // unrounded.
            logger.info(
                fmt::format("Downloading controlnet: {}%", static_cast<int64_t>(progress.fractionCompleted * 100)));
            if (progressCallback)
                progressCallback(ControlProgress{.stage = "Downloading ControlNet",
                                                 .stepIndex = 0,
                                                 .totalSteps = 0,
                                                 .fractionCompleted = progress.fractionCompleted,
                                                 .enhancedPrompt = std::nullopt});
        };
        auto directory = ModelResolution::resolve(controlnetSpec, controlnetSpec, defaultRevision,
                                                  controlnetFilePatterns, onProgress);
        return loadControlnetFromDirectory(directory, dtype, preferredFile);
    }
    throw PipelineError::weightsMissing(
        "Invalid controlnet spec: " + controlnetSpec +
        ". Provide a local .safetensors path, directory, or HuggingFace model ID (e.g., "
        "alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union)");
}

// The manifest is read before any weights because its presence decides whether packed tensors are
// accepted. It is returned with the weights, since the layers must be quantized by it before the
// tensors can be assigned.
ZImageControlPipeline::ControlnetWeightsResult ZImageControlPipeline::loadControlnetFromDirectory(
    const fs::path& directory, mx::Dtype dtype, const std::optional<std::string>& preferredFile) const {
    auto manifest = ZImageQuantizer::loadControlnetManifest(directory);
    if (manifest)
        logger.info(fmt::format("Found quantized controlnet manifest: {}-bit, group_size={}", manifest->bits,
                                manifest->groupSize));

    std::vector<fs::path> files;
    // Only direct entries of the folder are listed, not those in subfolders, and the extension is
    // compared with its case.
    for (const auto& entry : fs::directory_iterator(directory))  // a listing failure is thrown as is
        if (entry.path().extension() == ".safetensors") files.push_back(entry.path());

    if (preferredFile) {
        // The whole file name must match, without a folder part: "sub/a.safetensors" leaves the
        // list empty and ends in the exception below. So does a name with another extension, as
        // the list holds only .safetensors files.
        std::erase_if(files, [&](const fs::path& file) { return file.filename().string() != *preferredFile; });
        if (files.empty())
            throw PipelineError::weightsMissing("Specified controlnet file '" + *preferredFile +
                                                "' not found in directory: " + directory.string());
        logger.info("Using specified controlnet file: " + *preferredFile);
    }
    if (files.empty())
        throw PipelineError::weightsMissing("No .safetensors file found in controlnet directory: " +
                                            directory.string());

    Weights weights;
    for (const auto& file : files) {
        logger.info("Loading controlnet weights from " + file.filename().string());
        // The tensors of several files are merged into one map; when two files hold the same name,
        // the one read later stays.
        for (auto& [name, tensor] : loadSafetensorsFile(file, dtype, manifest.has_value()))
            weights.insert_or_assign(name, std::move(tensor));
    }
    return {std::move(weights), std::move(manifest)};
}

// The metadata is checked before any tensor is taken, so a packed file without its manifest fails
// before the map is built. All tensors come back under their stored names.
ZImageControlPipeline::Weights ZImageControlPipeline::loadSafetensorsFile(const fs::path& url, mx::Dtype dtype,
                                                                          bool preserveQuantized) const {
    requireRegularFile(url);
    SafeTensorsReader reader(url);
    auto entries = reader.allMetadata();
    // Packed words converted to floats would be garbage: without the manifest
    // that says how they were packed, such a file cannot be used.
    if (!preserveQuantized) {
        bool quantized = std::any_of(entries.begin(), entries.end(), [](const SafeTensorMetadata& entry) {
            return entry.dtype == mx::uint32 || entry.name.ends_with(".scales");
        });
        if (quantized)
            throw PipelineError::weightsMissing("Quantized controlnet weights need " +
                                                ZImageQuantizer::controlnetManifestFile +
                                                " beside them: " + url.string());
    }
    Weights weights;
    for (const auto& entry : entries) {
        // Read from the file when the control network first runs.
        auto tensor = reader.lazyTensor(entry.name);
        // The cast is lazy too, so no data is read here. With a manifest and bfloat16 as dtype, a
        // float32 "x.weight" is converted, while a uint32 "x.weight" and its "x.scales" keep their
        // stored types.
        if (!(preserveQuantized && isQuantizedTensor(entry)) && tensor.dtype() != dtype)
            tensor = mx::astype(tensor, dtype);
        weights.insert_or_assign(entry.name, std::move(tensor));
    }
    logger.info(fmt::format("Loaded {} controlnet tensors", weights.size()));
    return weights;
}

}  // namespace zimage
