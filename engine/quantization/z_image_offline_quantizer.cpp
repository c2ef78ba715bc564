// The offline quantizer: quantized copies of full-precision snapshots and of
// control-network weights, with their manifests.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/model/transformer/transformer_checkpoint_names.h"
#include "engine/quantization/z_image_quantization_error.h"
#include "engine/quantization/z_image_quantizer.h"

namespace zimage::ZImageQuantizer {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

using Tensors = std::map<std::string, mx::array>;
using Layers = std::vector<ZImageQuantizationManifest::QuantizedLayerInfo>;

// Both entry points call this before they create anything, so a rejected spec leaves no output
// folder behind. When both values are unsupported, the group size is the one reported.
void validate(const ZImageQuantizationSpec& spec) {
    if (!supportedGroupSizes.count(spec.groupSize)) throw ZImageQuantizationError::invalidGroupSize(spec.groupSize);
    if (!supportedBits.count(spec.bits)) throw ZImageQuantizationError::invalidBits(spec.bits);
}

// A folder that already exists is accepted. The error code overload keeps a failed creation from
// surfacing as a filesystem exception; it becomes the quantizer's own error, as does a path that
// turns out not to be a folder.
void createOutput(const fs::path& output) {
    std::error_code error;
    fs::create_directories(output, error);
    if (error || !fs::is_directory(output)) throw ZImageQuantizationError::outputDirectoryCreationFailed(output);
}

// Follows symbolic links and tolerates a path whose tail does not exist. When resolving fails the
// result is empty and the path is used as given, which leaves the failure to the steps that open
// it.
fs::path resolved(const fs::path& path) {
    std::error_code ignored;
    auto canonical = fs::weakly_canonical(path, ignored);
    return canonical.empty() ? path : canonical;
}

/// A folder's ".safetensors" files, sorted by name (the listing order the file
/// system gives is not stable).
std::vector<fs::path> safetensorsFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors" && !entry.is_directory()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// On a duplicate tensor name the later file wins; as callers pass sorted files, that is the one
// whose name sorts last. The map also orders the tensors by name, on which the shard layout
// depends.
Tensors loadMerged(const std::vector<fs::path>& files) {
    Tensors tensors;
    for (const auto& file : files) {
        auto [loaded, metadata] = mx::load_safetensors(file.string(), mx::Device::cpu);
        for (auto& [name, tensor] : loaded) tensors.insert_or_assign(name, tensor);
    }
    return tensors;
}

// Gives nothing for a folder, a missing path or a file that cannot be opened. An empty file gives
// an empty string, not nothing, so copyIfReadable still creates it at the destination.
std::optional<std::string> readBytes(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes what is still buffered, so the check has to come after it: a disk that fills
    // up during the flush would otherwise go unnoticed.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write file", file, std::make_error_code(std::errc::io_error));
}

/// Copies a file when it can be read; a failed write throws.
void copyIfReadable(const fs::path& from, const fs::path& to) {
    if (auto bytes = readBytes(from)) writeBytes(to, *bytes);
}

/// Whether the selection rule picks this tensor, apart from its column count.
bool quantizableName(const std::string& name, const mx::array& tensor) {
    // The same tests as quantizesTensor, minus the final-layer exclusion and the group size. The
    // column test is kept apart so that quantizeControlnet can tell a weight of unsuitable width
    // from one that is never eligible.
    return name.ends_with(".weight") && tensor.ndim() == 2 && name.find("embed") == std::string::npos &&
           name.find("norm") == std::string::npos;
}

/// Quantizes one weight into `out` (packed weight, scales, biases in affine mode)
/// and returns its manifest entry (file names filled in later).
ZImageQuantizationManifest::QuantizedLayerInfo quantizeInto(Tensors& out, const std::string& name,
                                                            const mx::array& weight,
                                                            const ZImageQuantizationSpec& spec,
                                                            const std::string& entryPrefix) {
    // The name must end in ".weight", which both callers have checked. "layers.0.to_q.weight"
    // gives the base "layers.0.to_q": the packed weight keeps the full name, and the scales and
    // biases are stored beside it under the base. The ".scales" key is what load-time quantization
    // looks for.
    auto base = name.substr(0, name.size() - std::string(".weight").size());
    // A checkpoint in another type, such as bfloat16, is widened first, so the scales are computed
    // from float32 values.
    auto w = weight.dtype() == mx::float32 ? weight : mx::astype(weight, mx::float32);
    auto quantized = mx::quantize(w, int(spec.groupSize), int(spec.bits), mlxMode(spec.mode));
    out.insert_or_assign(name, quantized[0]);
    out.insert_or_assign(base + ".scales", quantized[1]);
    // Modes without biases return only two arrays, so the third must not be indexed
    // unconditionally.
    if (quantized.size() > 2) out.insert_or_assign(base + ".biases", quantized[2]);
    // The shape comes from the original weight because packing shrinks the last dimension: 3840
    // columns at 4 bits become 480 32-bit words. Weights are stored as [out, in], hence columns as
    // inDim and rows as outDim.
    int64_t rows = weight.shape(0), columns = weight.shape(1);
    return {.name = entryPrefix + base, .shape = {rows, columns}, .inDim = columns, .outDim = rows,
            .groupSize = spec.groupSize, .bits = spec.bits, .mode = rawValue(spec.mode)};
}

void writeManifest(const fs::path& file, const ZImageQuantizationManifest& manifest) {
    // nlohmann's objects keep their keys sorted.
    writeBytes(file, manifest.encode().dump(2));
}

/// A private folder inside the output folder into which a run writes; only a
/// run that completes moves its files into the output folder, the manifest
/// last. The folder is removed in any case.
class Staging {
public:
    // Lying inside the output folder keeps the staged files on the same file system in the
    // ordinary case, which the renames in commit need. The process id separates concurrent
    // processes and the counter separates runs within one process.
    explicit Staging(const fs::path& output) : output_(output) {
        static std::atomic<int> counter = 0;
        path_ = output / (".quantizing-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    // Runs after a commit as well, to clear the folder and any subfolders whose contents were
    // merged into existing ones. Errors are swallowed because a destructor must not throw, least
    // of all while another exception unwinds.
    ~Staging() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the folder while the other object still uses it.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const fs::path& path() const { return path_; }

    /// Moves everything into the output folder, merging into existing folders and
    /// replacing files of the same name; `manifest` goes last.
    void commit(const std::string& manifest) {
        // The listing is copied into a vector first, since renaming entries while iterating over
        // their directory leaves it unspecified which ones the iterator still reports.
        for (const auto& entry : std::vector<fs::directory_entry>(fs::directory_iterator(path_), {}))
            if (entry.path().filename() != manifest) move(entry.path(), output_ / entry.path().filename());
        // Until this rename the new manifest is not in place, so its arrival means every other
        // file of the run has been moved. The run must have written a file of this name, or the
        // rename throws.
        move(path_ / manifest, output_ / manifest);
    }

private:
    // Recurses only where both sides are folders; files already in the target under other names
    // stay. Anything else is a single rename, which replaces an existing file in one step, so a
    // reader sees the old file or the new one and never half of it.
    static void move(const fs::path& from, const fs::path& to) {
        if (fs::is_directory(from) && fs::is_directory(to)) {
            for (const auto& entry : std::vector<fs::directory_entry>(fs::directory_iterator(from), {}))
                move(entry.path(), to / entry.path().filename());
        } else {
            fs::rename(from, to);
        }
    }

    fs::path output_;
    fs::path path_;
};

/// Writes a component's tensors as shards and fills each layer entry's file.
void saveComponentWeights(const Tensors& tensors, const fs::path& folder, const std::string& component,
                          Layers& layers) {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    // Fills two parallel lists, so an index returned by planShards stands for the same tensor in
    // both. The size counts element data only: a float32 tensor of shape [10, 64] is 640 × 4 =
    // 2560 bytes.
    for (const auto& [name, tensor] : tensors) {  // ascending names
        names.push_back(name);
        sizes.push_back(int64_t(tensor.size()) * int64_t(mx::size_of(tensor.dtype())));
    }
    auto shards = planShards(sizes);
    std::map<std::string, std::string> fileOfWeight;
    for (size_t s = 0; s < shards.size(); ++s) {
        // File numbers start at 1, while shard indices start at 0.
        auto file = shardFileName(s + 1, shards.size());
        std::unordered_map<std::string, mx::array> shard;
        for (auto i : shards[s]) {
            shard.insert_or_assign(names[i], tensors.at(names[i]));
            // Recorded relative to the output root, as in
            // "transformer/model-00001-of-00003.safetensors", because one manifest serves several
            // components.
            fileOfWeight[names[i]] = component + "/" + file;
        }
        mx::save_safetensors((folder / file).string(), std::move(shard));
    }
    for (auto& layer : layers) {
        // Entry names carry the component and a dot, tensor names do not:
        // "transformer.layers.0.to_q" is cut to "layers.0.to_q" before the lookup. Every entry
        // passed in must therefore start with this component's prefix.
        auto base = layer.name.substr(component.size() + 1);
        if (auto it = fileOfWeight.find(base + ".weight"); it != fileOfWeight.end()) {
            layer.file = it->second;
            layer.quantFile = it->second;
        }
    }
}

// Copies one level only: readBytes gives nothing for a subfolder, so it is passed over without an
// error, as is a file that cannot be opened.
void copyFolderFiles(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) copyIfReadable(entry.path(), to / entry.path().filename());
}

void copyAncillaryFiles(const fs::path& source, const fs::path& output) {
    for (const auto& entry : fs::directory_iterator(source)) {
        auto name = entry.path().filename().string();
        auto extension = entry.path().extension().string();
        // Lowercased so that "README.MD" or "config.JSON" is recognised by the comparisons below;
        // the copied file keeps its original name.
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        // Skipping the manifest matters because the new one is already staged when this runs: a
        // source that has one would overwrite it. Loose weight files at the top level are left out
        // too.
        if (extension == ".safetensors" || name == manifestFile) continue;
        if (entry.is_directory()) {
            // Other folders fall through to the continue and are not copied here; the caller
            // handles the weight components and the VAE itself.
            if (name == "tokenizer" || name == "assets") {
                fs::create_directories(output / name);
                for (const auto& child : fs::directory_iterator(entry.path())) {
                    auto target = output / name / child.path().filename();
                    if (auto bytes = readBytes(child.path())) {
                        writeBytes(target, *bytes);
                    } else if (child.is_directory()) {
                        std::error_code ignored;
                        // The recursive copy fails on files that already exist, so whatever stands
                        // at the target is cleared first.
                        fs::remove_all(target, ignored);
                        fs::copy(child.path(), target, fs::copy_options::recursive);
                    }
                }
            } else if (name == "scheduler") {
                fs::create_directories(output / name);
                copyIfReadable(entry.path() / "scheduler_config.json", output / name / "scheduler_config.json");
            }
            continue;
        }
        if (extension == ".json" || extension == ".txt" || extension == ".md")
            copyIfReadable(entry.path(), output / name);
    }
}

}  // namespace

// Fills shards greedily in the given order and never splits a tensor. With a limit of 100, sizes
// 60, 30, 20, 150, 10 give {0,1}, {2}, {3}, {4}: 90 + 20 is too much, and 150 exceeds the limit
// but still gets a shard to itself. A sum exactly at the limit fits, and an empty input gives no
// shards.
std::vector<std::vector<size_t>> planShards(const std::vector<int64_t>& byteSizes) {
    std::vector<std::vector<size_t>> shards;
    std::vector<size_t> current;
    int64_t count = 0;
    for (size_t i = 0; i < byteSizes.size(); ++i) {
        // The count > 0 test prevents an empty shard from being emitted when the very first tensor
        // is larger than the limit.
        if (count > 0 && count + byteSizes[i] > maxShardBytes) {
            shards.push_back(std::move(current));
            // A moved-from vector has an unspecified content; clearing it makes it usable again.
            current.clear();
            count = 0;
        }
        current.push_back(i);
        count += byteSizes[i];
    }
    if (!current.empty()) shards.push_back(std::move(current));
    return shards;
}

// The index is one-based: 2 of 3 gives "model-00002-of-00003.safetensors". A lone shard gets the
// plain name without numbers.
std::string shardFileName(size_t index, size_t count) {
    if (count == 1) return "model.safetensors";
    return fmt::format("model-{:05d}-of-{:05d}.safetensors", index, count);
}

// The number of dimensions is tested before shape[1] is read, so scalars and vectors are rejected
// without an out-of-range access. Each row must divide into whole groups: with group size 64, 128
// columns pass and 100 do not, as 36 would be left over. "embed" and "norm" exclude a tensor
// wherever they occur in its name, the final-layer text only at its start.
bool quantizesTensor(const std::string& name, const mx::Shape& shape, const ZImageQuantizationSpec& spec) {
    return name.ends_with(".weight") && shape.size() == 2 && name.find("embed") == std::string::npos &&
           name.find("norm") == std::string::npos && !name.starts_with(TransformerCheckpointNames::finalLayers) &&
           shape[1] % spec.groupSize == 0;
}

// Everything is written to the staging folder and reaches the output only through the commit at
// the end. An exception before that, from a bad tensor or a full disk, removes the staged files
// and leaves the output folder's earlier contents as they were.
void quantizeAndSave(const fs::path& sourceURL, const fs::path& output, const ZImageQuantizationSpec& spec,
                     const std::optional<std::string>& modelId, const std::optional<std::string>& revision, bool) {
    validate(spec);
    createOutput(output);
    auto source = resolved(sourceURL);
    Staging staging(output);

    ZImageQuantizationManifest manifest{.modelId = modelId, .revision = revision, .groupSize = spec.groupSize,
                                        .bits = spec.bits, .mode = rawValue(spec.mode)};
    for (const std::string component : {"transformer", "text_encoder"}) {
        // A snapshot without one of the two components is accepted; the other is still quantized.
        if (!fs::exists(source / component)) continue;
        auto target = staging.path() / component;
        fs::create_directories(target);
        auto files = safetensorsFiles(source / component);
        // Without weight files the component gets an empty folder, no config.json and no manifest
        // entries.
        if (files.empty()) continue;
        Tensors written;
        Layers layers;
        for (const auto& [name, tensor] : loadMerged(files)) {
            bool selected = quantizesTensor(name, tensor.shape(), spec);
            // Unselected tensors are written too, with their values unchanged, so the output
            // component is complete by itself. The component prefix keeps equal layer names of the
            // transformer and the text encoder distinct in the shared manifest.
            if (selected) layers.push_back(quantizeInto(written, name, tensor, spec, component + "."));
            else written.insert_or_assign(name, tensor);
        }
        saveComponentWeights(written, target, component, layers);
        manifest.layers.insert(manifest.layers.end(), layers.begin(), layers.end());
        copyIfReadable(source / component / "config.json", target / "config.json");
    }
    // The VAE is carried over as it is and gets no manifest entries.
    if (fs::is_directory(source / "vae")) copyFolderFiles(source / "vae", staging.path() / "vae");
    writeManifest(staging.path() / manifestFile, manifest);
    copyAncillaryFiles(source, staging.path());
    staging.commit(manifestFile);
}

// Unlike quantizeAndSave, this merges all its inputs into one unsharded file and names layers
// without a component prefix. The optional file name counts only when the source is a folder.
void quantizeControlnet(const fs::path& sourceURL, const fs::path& output, const ZImageQuantizationSpec& spec,
                        const std::optional<std::string>& specificFile, bool verbose) {
    validate(spec);
    auto source = resolved(sourceURL);
    createOutput(output);

    std::vector<fs::path> inputs;
    if (fs::is_regular_file(source)) {
        // A file with another extension leaves the list empty and so ends in the
        // noSafetensorsFound below.
        if (source.extension() == ".safetensors") inputs.push_back(source);
    } else if (fs::is_directory(source) && specificFile) {
        auto file = source / *specificFile;
        if (!fs::exists(file)) throw ZImageQuantizationError::noSafetensorsFound(file);
        if (verbose) std::cout << "Using specific file: " << *specificFile << "\n";
        inputs.push_back(file);
    } else if (fs::is_directory(source)) {
        // Several files are only warned about, and only in verbose mode; all of them are then
        // merged, with the later name winning on duplicates.
        inputs = safetensorsFiles(source);
        if (inputs.size() >= 2 && verbose) {
            std::cout << "WARNING: Found " << inputs.size()
                      << " .safetensors files. Consider using --file to specify one.\n";
            for (const auto& file : inputs) std::cout << "  - " << file.filename().string() << "\n";
        }
    }
    if (inputs.empty()) throw ZImageQuantizationError::noSafetensorsFound(source);

    if (verbose) std::cout << "Quantizing " << inputs.size() << " safetensors file(s)\n";
    auto tensors = loadMerged(inputs);
    if (verbose) std::cout << "Loaded " << tensors.size() << " tensors\n";

    Tensors written;
    Layers layers;
    int quantizedCount = 0, skipped = 0;
    for (const auto& [name, tensor] : tensors) {
        if (quantizableName(name, tensor) && tensor.shape(1) % spec.groupSize == 0) {
            layers.push_back(quantizeInto(written, name, tensor, spec, ""));
            ++quantizedCount;
            if (verbose)
                std::cout << "  Quantized: " << name << " [" << tensor.shape(0) << "x" << tensor.shape(1) << "]\n";
            continue;
        }
        written.insert_or_assign(name, tensor);
        // An eligible name can reach this point only through the column test, so this is the
        // incompatible-width case. Tensors that do not end in ".weight", such as biases, are kept
        // without being counted as skipped.
        if (quantizableName(name, tensor)) {
            ++skipped;
            if (verbose) std::cout << "  Skipped (incompatible dims): " << name << "\n";
        } else if (name.ends_with(".weight")) {
            ++skipped;
            if (verbose) std::cout << "  Skipped: " << name << "\n";
        }
    }
    if (verbose) {
        std::cout << "Quantized " << quantizedCount << " layers, skipped " << skipped << "\n";
        std::cout << "Evaluating quantized tensors...\n";
    }
    // MLX computes lazily, so until eval the quantized arrays are only recorded operations. Copies
    // of an array share its data, so evaluating this list also evaluates the tensors in `written`.
    // A failure here comes before any staging folder exists.
    std::vector<mx::array> pending;
    for (auto& [_, tensor] : written) pending.push_back(tensor);
    mx::eval(pending);

    Staging staging(output);
    // The final location, used for the messages only; the weights are saved to the staging folder
    // and arrive here with the commit.
    const auto file = output / "model.safetensors";
    if (verbose) std::cout << "Saving to " << file.string() << "...\n";
    mx::save_safetensors((staging.path() / "model.safetensors").string(),
                         std::unordered_map<std::string, mx::array>(written.begin(), written.end()));
    // With a single output file no lookup by weight is needed, unlike in saveComponentWeights.
    for (auto& layer : layers) {
        layer.file = "model.safetensors";
        layer.quantFile = "model.safetensors";
    }
    ZImageQuantizationManifest manifest{.groupSize = spec.groupSize, .bits = spec.bits, .mode = rawValue(spec.mode),
                                        .layers = layers};
    writeManifest(staging.path() / controlnetManifestFile, manifest);
    staging.commit(controlnetManifestFile);
    if (verbose) {
        std::cout << "Saved quantized weights to " << file.string() << "\n";
        std::cout << "Saved manifest to " << (output / controlnetManifestFile).string() << "\n";
        std::cout << "ControlNet quantization complete!\n";
    }
}

}  // namespace zimage::ZImageQuantizer
