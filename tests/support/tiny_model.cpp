/*
 * Writes a whole tiny model snapshot, damages one on request and checks how a request fails on the
 * damage. Each network is built from the same JSON that goes to disk, so the random tensors have
 * the shapes that configuration asks for; their names and layouts are then turned into the
 * checkpoint's before they are saved. The faults edit the files afterwards, so breakWeights needs
 * a snapshot that is already written. Separate seed offsets keep the networks' random values
 * apart.
 */
#include "tests/support/tiny_model.h"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "engine/model/text_encoder/qwen_text_encoder.h"
#include "engine/model/transformer/z_image_transformer_2d_model.h"
#include "engine/model/vae/autoencoder_kl.h"
#include "engine/pipeline/pipeline_configurations.h"
#include "engine/support/z_image_files.h"
#include "engine/weights/z_image_weights_mapping.h"
#include "kit/hub/paths.h"

namespace quorvane::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using Tensors = std::map<std::string, mx::array>;

namespace {

/// Every parameter of `module` filled with seeded normal values times 0.05, in bfloat16.
Tensors randomParameters(const kit::nn::Module& module, uint64_t seed) {
    Tensors tensors;
    auto key = mx::random::key(seed);
    for (auto& [path, p] : module.parameterMap()) {
        // Each parameter draws from its own subkey while the other half carries on as the key.
        // Reusing one key would give equal values to parameters of equal shape. The values
        // therefore depend on the order of parameterMap().
        auto [next, sub] = mx::random::split(key);
        key = next;
        tensors.emplace(
            path,
            mx::astype(mx::multiply(mx::random::normal(p.shape(), mx::float32, sub), mx::array(0.05f)), mx::bfloat16));
    }
    return tensors;
}

}  // namespace

TinyConfigs tinyModelConfigs() {
    TinyConfigs configs;
    // Replaces the default of 300 rows; a token id of 700, for example, would lie past the end of
    // that embedding table.
    configs.textEncoder["vocab_size"] = 710;
    return configs;
}

void writeTinyModel(const fs::path& snapshot, const TinyConfigs& configs, uint64_t seed) {
    using namespace zimage;
    configs.write(snapshot);

    // Transformer: parameter paths are checkpoint names, except the caption embedder's.
    ZImageTransformer2DModel transformer(ZImageTransformerConfig::decode(configs.transformer));
    Tensors transformerTensors;
    for (auto& [path, tensor] : randomParameters(transformer, seed))
        transformerTensors.emplace(ZImageWeightsMapping::transformerCheckpointName(path), tensor);
    int dim = int(transformer.configuration().dim);
    // The two pad tokens are added by name as rows of width dim. They are plain standard normal
    // values, without the 0.05 factor, and insert() leaves an entry of the same name untouched.
    auto pads = randomTensors({{"x_pad_token", {1, dim}}, {"cap_pad_token", {1, dim}}}, seed + 1);
    transformerTensors.insert(pads.begin(), pads.end());
    writeShardedTensors(snapshot, transformerTensors, ZImageFiles::transformerWeights, ZImageFiles::transformerIndex);

    // Text encoder: "encoder." in the network is "model." in the checkpoint.
    QwenTextEncoder textEncoder(
        PipelineConfigurations::textEncoder(ZImageTextEncoderConfig::decode(configs.textEncoder)));
    Tensors textEncoderTensors;
    // Cuts the first 8 characters without looking at them, so each parameter path has to begin
    // with "encoder.": "encoder.norm.weight" becomes "model.norm.weight".
    for (auto& [path, tensor] : randomParameters(textEncoder, seed + 2))
        textEncoderTensors.emplace("model." + path.substr(std::string("encoder.").size()), tensor);
    writeShardedTensors(snapshot, textEncoderTensors, ZImageFiles::textEncoderWeights, ZImageFiles::textEncoderIndex);

    // VAE: the checkpoint keeps convolution kernels as [out, in, kh, kw].
    AutoencoderKL vae(PipelineConfigurations::vae(ZImageVAEConfig::decode(configs.vae)));
    Tensors vaeTensors;
    // The network holds kernels as [out, kh, kw, in], so {32, 3, 3, 16} is saved as {32, 16, 3,
    // 3}. The rank alone picks out the kernels; tensors of other ranks are saved unchanged.
    for (auto& [path, tensor] : randomParameters(vae, seed + 3))
        vaeTensors.emplace(path, tensor.ndim() == 4 ? mx::transpose(tensor, {0, 3, 1, 2}) : tensor);
    writeShardedTensors(snapshot, vaeTensors, ZImageFiles::vaeWeights, "");

    // copy_file does not create folders, so this comes first. Overwriting lets a snapshot be
    // written again into the same place.
    fs::create_directories(snapshot / "tokenizer");
    for (const auto* file : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(fs::path(QUORVANE_TEST_DATA) / "tokenizer" / "bpe" / file, snapshot / "tokenizer" / file,
                      fs::copy_options::overwrite_existing);
}

void breakWeights(const fs::path& snapshot, WeightsFault fault) {
    namespace ZImageFiles = zimage::ZImageFiles;
    switch (fault) {
        case WeightsFault::transformerShardRenamed: {
            // Takes the second listed shard and leaves it in its folder, so the index still points
            // to the old name. A second call would throw, as the file is no longer there.
            auto shard = snapshot / ZImageFiles::transformerWeights[1];
            fs::rename(shard, shard.parent_path() / ("renamed-" + shard.filename().string()));
            break;
        }
        case WeightsFault::textEncoderKeysUnprefixed:
            for (const auto& file : ZImageFiles::textEncoderWeights) {
                Tensors stripped;
                // Only a leading "model." (6 characters) is removed; other names pass through
                // unchanged.
                for (auto& [name, tensor] : mx::load_safetensors((snapshot / file).string()).first)
                    stripped.emplace(name.starts_with("model.") ? name.substr(6) : name, tensor);
                // MLX loads safetensors lazily: until eval, an array still refers to the file that
                // is about to be overwritten.
                for (auto& [_, tensor] : stripped) mx::eval(tensor);  // read before the file is rewritten
                writeSafeTensors(snapshot / file, stripped);
            }
            break;
        case WeightsFault::vaeFileEmpty: writeSafeTensors(snapshot / ZImageFiles::vaeWeights[0], {}); break;
        case WeightsFault::transformerOutputNaN:
            for (const auto& file : ZImageFiles::transformerWeights) {
                // Passes over a listed shard that is not on disk, as after
                // transformerShardRenamed.
                if (!fs::exists(snapshot / file)) continue;
                Tensors tensors;
                for (auto& [name, tensor] : mx::load_safetensors((snapshot / file).string()).first)
                    tensors.emplace(name, tensor);
                bool changed = false;
                for (auto& [name, tensor] : tensors) {
                    if (name.find("final_layer") != std::string::npos && name.ends_with("linear.bias")) {
                        // Keeps the shape and dtype so the tensor still fits. A bias is added to
                        // each output, so NaN here reaches them all, whatever the input.
                        tensor = mx::full(tensor.shape(), std::numeric_limits<float>::quiet_NaN(), tensor.dtype());
                        changed = true;
                    }
                    // The unchanged tensors need this as well, since a changed shard is rewritten
                    // as a whole.
                    mx::eval(tensor);  // read before the file is rewritten
                }
                if (changed) writeSafeTensors(snapshot / file, tensors);
            }
            break;
    }
}

void expectIncompleteWeights(const std::function<void()>& request, const std::string& component) {
    try {
        request();
        // Reached only when the request returns normally. Exceptions of other types are not caught
        // here and go on to the caller.
        ADD_FAILURE() << "the request ran on incomplete " << component << " weights";
    } catch (const zimage::ZImageWeightsMapping::IncompleteWeightsError& e) {
        EXPECT_EQ(e.component, component);
        EXPECT_TRUE(e.description().starts_with("The " + component + " weights do not fit the network: ") &&
                    e.description().find("missing ") != std::string::npos)
            << e.description();
    }
}

// Only puts the path together; no folder is created.
fs::path hubCacheSnapshotFolder(const fs::path& cache, const std::string& repoId, const std::string& commit) {
    return cache / kit::hub::cacheFolderName(repoId) / "snapshots" / commit;
}

}  // namespace quorvane::testing
