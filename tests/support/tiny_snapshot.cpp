/*
 * Holds the tiny and full-size configurations and the writers that turn named tensors into
 * checkpoint files. Configurations start from the tiny defaults, may be changed by the caller and
 * reach the disk through write(). Tensors go either from an existing map, dealt out over shards,
 * or from lists of names and shapes filled with random values; both ways save through
 * writeSafeTensors and can add an index that maps tensor names to files.
 */
#include "tests/support/tiny_snapshot.h"

#include <unordered_map>

#include "engine/support/z_image_files.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

TinyConfigs::TinyConfigs() {
    // Sizes here depend on each other and on the other configurations: the axes add up to one head
    // (8 + 12 + 12 = 64 / 2), in_channels equals the VAE's latent_channels (16), and cap_feat_dim
    // equals the text encoder's hidden_size (32).
    transformer = {
        {"in_channels", 16},
        {"dim", 64},
        {"n_layers", 2},
        {"n_refiner_layers", 1},
        {"n_heads", 2},
        {"n_kv_heads", 2},
        {"norm_eps", 1e-5},
        {"qk_norm", true},
        {"cap_feat_dim", 32},
        {"rope_theta", 256.0},
        {"t_scale", 1000.0},
        {"axes_dims", {8, 12, 12}},
        {"axes_lens", {1536, 512, 512}},
    };
    // The channel counts must stay divisible by norm_num_groups: 32 / 8 gives 4 channels a group.
    vae = {
        {"block_out_channels", {32, 32}},
        {"latent_channels", 16},
        {"scaling_factor", 0.3611},
        {"shift_factor", 0.1159},
        {"sample_size", 64},
        {"in_channels", 3},
        {"out_channels", 3},
        {"layers_per_block", 1},
        {"norm_num_groups", 8},
        {"mid_block_add_attention", true},
    };
    scheduler = {{"num_train_timesteps", 1000}, {"shift", 3.0}, {"use_dynamic_shifting", false}};
    // Heads times head_dim gives the hidden size here: 4 * 8 = 32.
    textEncoder = {
        {"hidden_size", 32},        {"num_hidden_layers", 2},
        {"num_attention_heads", 4}, {"num_key_value_heads", 2},
        {"intermediate_size", 64},  {"max_position_embeddings", 512},
        {"rope_theta", 1000000.0},  {"vocab_size", 300},
        {"rms_norm_eps", 1e-6},     {"head_dim", 8},
    };
}

TinyConfigs defaultModelConfigs() {
    namespace meta = zimage::ZImageModelMetadata;
    // Starts from the tiny values, so a key not assigned below keeps its tiny setting, such as
    // in_channels 16 and the whole scheduler.
    TinyConfigs c;
    c.transformer["dim"] = meta::Transformer::hiddenSize;
    c.transformer["n_layers"] = meta::Transformer::layers;
    c.transformer["n_refiner_layers"] = meta::Transformer::refinerLayers;
    c.transformer["n_heads"] = meta::Transformer::heads;
    c.transformer["n_kv_heads"] = meta::Transformer::kvHeads;
    c.transformer["cap_feat_dim"] = meta::TextEncoder::hiddenSize;
    c.transformer["axes_dims"] = meta::Transformer::axesDims;
    c.transformer["axes_lens"] = meta::Transformer::axesLens;
    c.vae["block_out_channels"] = meta::VAE::blockOutChannels;
    c.vae["sample_size"] = meta::VAE::sampleSize;
    c.vae["layers_per_block"] = 2;
    c.vae["norm_num_groups"] = 32;
    c.textEncoder["hidden_size"] = meta::TextEncoder::hiddenSize;
    c.textEncoder["num_hidden_layers"] = meta::TextEncoder::layers;
    c.textEncoder["num_attention_heads"] = meta::TextEncoder::heads;
    c.textEncoder["num_key_value_heads"] = meta::TextEncoder::kvHeads;
    c.textEncoder["intermediate_size"] = meta::TextEncoder::intermediateSize;
    c.textEncoder["max_position_embeddings"] = meta::TextEncoder::maxPositionEmbeddings;
    c.textEncoder["vocab_size"] = meta::TextEncoder::vocabSize;
    c.textEncoder["head_dim"] = 128;
    return c;
}

void TinyConfigs::write(const std::filesystem::path& snapshot) const {
    using namespace zimage;
    // The model index is fixed text; the other four files are dumped from the fields as they stand
    // at the call, so later changes to them do not reach the disk.
    writeText(snapshot / ZImageFiles::modelIndex, R"({"_class_name": "ZImagePipeline"})");
    writeText(snapshot / ZImageFiles::transformerConfig, transformer.dump(2));
    writeText(snapshot / ZImageFiles::vaeConfig, vae.dump(2));
    writeText(snapshot / ZImageFiles::schedulerConfig, scheduler.dump(2));
    writeText(snapshot / ZImageFiles::textEncoderConfig, textEncoder.dump(2));
}

std::map<std::string, mlx::core::array> randomTensors(const std::vector<TensorSpec>& specs, uint64_t seed) {
    namespace mx = mlx::core;
    std::map<std::string, mx::array> tensors;
    auto key = mx::random::key(seed);
    for (const auto& spec : specs) {
        // One split per spec, so a tensor's values depend on the seed and its position in the
        // list, not on its name.
        auto [next, sub] = mx::random::split(key);
        key = next;
        mx::Shape shape(spec.shape.begin(), spec.shape.end());
        // A repeated name keeps the last tensor; the earlier one still used up its subkey.
        tensors.insert_or_assign(spec.name, mx::random::normal(shape, mx::bfloat16, sub));
    }
    // Computes the values now, as MLX would otherwise put the work off until their first use.
    for (auto& [_, tensor] : tensors) mx::eval(tensor);
    return tensors;
}

void writeSafeTensors(const std::filesystem::path& file, const std::map<std::string, mlx::core::array>& tensors) {
    // A bare file name has no parent, and an empty path is no folder to create.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    // save_safetensors takes an unordered map, so the sorted one is copied over first.
    std::unordered_map<std::string, mlx::core::array> unordered(tensors.begin(), tensors.end());
    mlx::core::save_safetensors(file.string(), std::move(unordered));
}

void writeShardedTensors(const std::filesystem::path& snapshot, const std::map<std::string, mlx::core::array>& tensors,
                         const std::vector<std::string>& files, const std::string& indexFile) {
    std::vector<std::map<std::string, mlx::core::array>> shards(files.size());
    nlohmann::json weightMap = nlohmann::json::object();
    size_t i = 0;
    for (auto& [name, tensor] : tensors) {
        // Deals in turn: a, b, c, d, e over two files gives a, c, e and b, d. Neighbouring names
        // thus land in different files. `files` must not be empty when there are tensors, since
        // the remainder by 0 is undefined.
        size_t shard = i++ % shards.size();
        shards[shard].emplace(name, tensor);
        // Only the file name is kept, which finds the shard when the index lies in the same
        // folder.
        weightMap[name] = std::filesystem::path(files[shard]).filename().string();
    }
    // Each listed file is written, even one that received no tensors because there were fewer
    // tensors than files.
    for (size_t s = 0; s < shards.size(); ++s) writeSafeTensors(snapshot / files[s], shards[s]);
    if (!indexFile.empty())
        writeText(snapshot / indexFile,
                  nlohmann::json{{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}}.dump(2));
}

std::map<std::string, mlx::core::array> writeShards(const std::filesystem::path& snapshot, const std::string& indexFile,
                                                    const std::vector<Shard>& shards, uint64_t seed) {
    std::map<std::string, mlx::core::array> all;
    nlohmann::json weightMap = nlohmann::json::object();
    const auto indexFolder = std::filesystem::path(indexFile).parent_path();
    for (size_t i = 0; i < shards.size(); ++i) {
        // The seed moves on by one per shard; with a shared seed, tensors of equal shape at the
        // same position in two shards would be identical.
        auto tensors = randomTensors(shards[i].tensors, seed + i);
        writeSafeTensors(snapshot / shards[i].file, tensors);
        // A purely textual step that needs no file on disk: "a/b.safetensors" relative to "a"
        // gives "b.safetensors", with forward slashes on all platforms.
        auto relative = std::filesystem::path(shards[i].file).lexically_relative(indexFolder).generic_string();
        for (auto& [name, tensor] : tensors) {
            weightMap[name] = relative;
            // If two shards hold the same name, both files contain it, but the index and the
            // returned map agree on the later one.
            all.insert_or_assign(name, tensor);
        }
    }
    if (!indexFile.empty()) {
        nlohmann::json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", weightMap}};
        writeText(snapshot / indexFile, index.dump(2));
    }
    return all;
}

}  // namespace quorvane::testing
