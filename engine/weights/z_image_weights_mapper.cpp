/*
 * Reads a snapshot's tensors into maps keyed by name. Each load asks hasQuantization afresh and
 * takes one of two routes: the quantized one reads the safetensors files lying in a component's
 * folder, the standard one reads the shards listed by the index or the fallback list. Loading a
 * single standard component demands at least one of its files, while loadAll accepts a component
 * with none and returns the rest. Nothing is cached, so a second call opens the files again.
 */
#include "engine/weights/z_image_weights_mapper.h"

#include <algorithm>
#include <sstream>

#include "engine/quantization/z_image_quantizer.h"
#include "engine/support/file_system.h"
#include "engine/support/z_image_files.h"
#include "engine/util/array_dtype.h"
#include "engine/weights/safe_tensors_reader.h"
#include "engine/weights/shard_index.h"

namespace zimage {

namespace {

const char* transformerFolder = "transformer";
const char* textEncoderFolder = "text_encoder";
const char* vaeFolder = "vae";

std::string dtypeName(mx::Dtype dtype) {
    std::ostringstream out;
    out << dtype;
    return out.str();
}

/// Every tensor of one file, converted when asked, read from the file only when
/// evaluated (as the quantized components are): a network loaded now takes its
/// memory when it first runs, not while another one is running.
void readInto(ZImageWeightsMapper::Weights& into, const std::filesystem::path& file, std::optional<mx::Dtype> dtype) {
    requireRegularFile(file);
    SafeTensorsReader reader(file);
    for (const auto& name : reader.tensorNames()) {
        auto tensor = reader.lazyTensor(name);
        into.insert_or_assign(name, dtype ? ensureDType(tensor, *dtype) : tensor);
    }
}

/// `files` when at least one of them exists in the snapshot. None at all is a
/// snapshot laid out otherwise (say, a component kept in one file without an
/// index): that throws WeightsFileError naming the component and the files looked
/// for ("transformer: weight files not found: a.safetensors, b.safetensors"),
/// each inside the component's folder where it lies there.
const std::vector<std::string>& anyPresent(const std::filesystem::path& snapshot, const std::string& component,
                                           const std::vector<std::string>& files) {
    // One present file is enough, since loadStandardComponent warns about the others; an empty
    // list counts as none present. The result refers to the caller's own vector, which must
    // outlive its use.
    if (std::any_of(files.begin(), files.end(), [&](const auto& file) { return existsQuietly(snapshot / file); }))
        return files;
    std::string text = component + ": weight files not found: ";
    const std::string folder = component + "/";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0) text += ", ";
        // "transformer/a.safetensors" is shown as "a.safetensors"; a file outside the component's
        // folder keeps its whole relative path, so the message still tells where it was looked
        // for.
        text += files[i].starts_with(folder) ? files[i].substr(folder.size()) : files[i];
    }
    throw ZImageWeightsMapper::WeightsFileError(text);
}

// The prefix keeps equal names of different components apart in one map;
// ZImageWeightsMapping::partition cuts the same three prefixes off again.
void addPrefixed(ZImageWeightsMapper::Weights& into, const std::string& prefix, ZImageWeightsMapper::Weights from) {
    for (auto& [name, tensor] : from) into.insert_or_assign(prefix + name, tensor);
}

}  // namespace

ZImageWeightsMapper::ZImageWeightsMapper(std::filesystem::path snapshot, kit::log::Logger logger)
    : snapshot_(std::move(snapshot)),
      logger_(std::move(logger)) {}

bool ZImageWeightsMapper::hasQuantization() const { return ZImageQuantizer::hasQuantization(snapshot_); }

std::optional<ZImageQuantizationManifest> ZImageWeightsMapper::loadQuantizationManifest() const {
    // A missing manifest and a broken one look alike to the caller here.
    // requireQuantizationManifest keeps them apart by testing for the file first and letting
    // load's exceptions through.
    try {
        return ZImageQuantizationManifest::load(snapshot_ / ZImageQuantizer::manifestFile);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ZImageQuantizationManifest> ZImageWeightsMapper::requireQuantizationManifest() const {
    if (!hasQuantization()) return std::nullopt;
    return ZImageQuantizationManifest::load(snapshot_ / ZImageQuantizer::manifestFile);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadTransformer(std::optional<mx::Dtype> dtype) const {
    // `dtype` is not passed on: quantized weights are packed, several values to one integer, and
    // converting those integers to a float type would destroy them.
    if (hasQuantization()) return loadQuantizedComponent(transformerFolder);
    auto files = resolveShardFiles(ZImageFiles::transformerIndex, ZImageFiles::transformerWeights);
    return loadStandardComponent(anyPresent(snapshot_, transformerFolder, files), dtype);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadTextEncoder(std::optional<mx::Dtype> dtype) const {
    if (hasQuantization()) return loadQuantizedComponent(textEncoderFolder);
    auto files = resolveShardFiles(ZImageFiles::textEncoderIndex, ZImageFiles::textEncoderWeights);
    return loadStandardComponent(anyPresent(snapshot_, textEncoderFolder, files), dtype);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadVAE(std::optional<mx::Dtype> dtype) const {
    if (hasQuantization()) return loadQuantizedComponent(vaeFolder);
    return loadStandardComponent(anyPresent(snapshot_, vaeFolder, ZImageFiles::vaeWeights), dtype);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadAll(std::optional<mx::Dtype> dtype) const {
    return hasQuantization() ? loadQuantizedAll() : loadStandardAll(dtype);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadControlnetWeights(const std::string& path,
                                                                        std::optional<mx::Dtype> dtype) const {
    auto file = path.starts_with("/") ? std::filesystem::path(path) : snapshot_ / path;
    // Tested before readInto opens the file, so that the error carries the full path that was
    // tried, with the snapshot folder in front for a relative one.
    if (!existsQuietly(file)) throw WeightsFileError("Controlnet weights file not found: " + file.string());
    Weights weights;
    readInto(weights, file, dtype);
    logger_.info(fmt::format("Loaded {} controlnet tensors from {}", weights.size(), file.filename().string()));
    return weights;
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadQuantizedComponent(const std::string& component) const {
    std::error_code ignored;
    // Resolves symbolic links and ".." in the part of the path that exists. On failure this
    // overload returns an empty path instead of throwing; without the fallback on the next line,
    // `folder` would become just "transformer", relative to the working directory.
    auto snapshot = std::filesystem::weakly_canonical(snapshot_, ignored);
    if (snapshot.empty()) snapshot = snapshot_;
    auto folder = snapshot / component;
    // Gives an empty map where the standard route would throw WeightsFileError. The apply
    // functions log an empty map and leave the network as it was built.
    if (!existsQuietly(folder)) {
        logger_.warning("Component directory not found: " + component);
        return {};
    }
    // Sorted, so that which file wins on a repeated name does not depend on the file system.
    std::vector<std::filesystem::path> files;
    // Looks at the folder itself, not at its subfolders. is_regular_file follows symbolic links,
    // so a link to a weights file is taken too. A folder that cannot be listed throws
    // filesystem_error from here.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    Weights weights;
    for (const auto& file : files) {
        auto [tensors, metadata] = mx::load_safetensors(file.string(), mx::Device::cpu);
        // Later files overwrite earlier ones: when a.safetensors and b.safetensors both hold a
        // name, the tensor from b stays.
        for (auto& [name, tensor] : tensors) weights.insert_or_assign(name, tensor);
    }
    return weights;
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadStandardComponent(const std::vector<std::string>& files,
                                                                        std::optional<mx::Dtype> dtype) const {
    Weights weights;
    for (const auto& name : files) {
        auto file = snapshot_ / name;
        // A missing shard leaves a gap in the result but no error, so the remaining shards still
        // load. The verify functions of ZImageWeightsMapping, run after the apply, report the
        // parameters that this gap leaves unfilled.
        if (!existsQuietly(file)) {
            logger_.warning("Weight shard missing: " + name);
            continue;
        }
        // The shards share one map, so a name stored twice keeps the tensor of the shard that
        // comes later in `files`.
        readInto(weights, file, dtype);
    }
    return weights;
}

std::vector<std::string> ZImageWeightsMapper::resolveShardFiles(const std::optional<std::string>& indexPath,
                                                                const std::vector<std::string>& fallback) const {
    return zimage::resolveShardFiles(snapshot_, indexPath, fallback, logger_);
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadQuantizedAll() const {
    logger_.info("Detected quantized model, loading from quantized safetensors");
    Weights all;
    // A component whose folder is absent adds nothing but a warning, so the total logged below can
    // cover fewer than three components.
    addPrefixed(all, "transformer.", loadQuantizedComponent(transformerFolder));
    addPrefixed(all, "text_encoder.", loadQuantizedComponent(textEncoderFolder));
    addPrefixed(all, "vae.", loadQuantizedComponent(vaeFolder));
    logger_.info(fmt::format("Aggregated {} tensors from quantized safetensors", all.size()));
    return all;
}

ZImageWeightsMapper::Weights ZImageWeightsMapper::loadStandardAll(std::optional<mx::Dtype> dtype) const {
    auto transformerFiles = resolveShardFiles(ZImageFiles::transformerIndex, ZImageFiles::transformerWeights);
    auto textEncoderFiles = resolveShardFiles(ZImageFiles::textEncoderIndex, ZImageFiles::textEncoderWeights);
    Weights all;
    // Goes to loadStandardComponent directly, without anyPresent, which is why a snapshot holding
    // only some of the components still loads here while loadTransformer, loadTextEncoder or
    // loadVAE would throw for an absent one.
    addPrefixed(all, "transformer.", loadStandardComponent(transformerFiles, dtype));
    addPrefixed(all, "text_encoder.", loadStandardComponent(textEncoderFiles, dtype));
    addPrefixed(all, "vae.", loadStandardComponent(ZImageFiles::vaeWeights, dtype));
    if (dtype) logger_.info("Converted weights to " + dtypeName(*dtype));
    logger_.info(fmt::format("Aggregated {} tensors from safetensors shards", all.size()));
    return all;
}

}  // namespace zimage
