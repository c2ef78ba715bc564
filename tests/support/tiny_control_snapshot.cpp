/*
 * Writes a tiny model together with two extra files, control weights and a LoRA, whose shapes fit
 * it. The snapshot has to be written first, because the control transformer is then loaded from it
 * and its parameters supply the names and shapes for the control file.
 */
#include "tests/support/tiny_control_snapshot.h"

#include "engine/model/transformer/z_image_control_transformer_2d_model.h"
#include "engine/pipeline/z_image_control_pipeline.h"
#include "engine/support/z_image_model_configs.h"

namespace quorvane::testing {

namespace mx = mlx::core;
namespace fs = std::filesystem;

TinyConfigs tinyControlConfigs() {
    auto configs = tinyModelConfigs();
    configs.transformer["n_layers"] = 29;
    configs.transformer["n_refiner_layers"] = 2;
    configs.vae["block_out_channels"] = {8, 8, 8, 8};
    configs.vae["norm_num_groups"] = 4;
    configs.vae["mid_block_add_attention"] = false;
    return configs;
}

TinyControlFiles writeTinyControlModel(const fs::path& snapshot, const fs::path& extras) {
    using namespace zimage;
    auto configs = tinyControlConfigs();
    writeTinyModel(snapshot, configs);
    TinyControlFiles files{extras / "controlnet.safetensors", extras / "style.safetensors"};

    // Every control tensor of the control transformer the pipeline builds for this model.
    auto base = ZImageTransformerConfig::decode(configs.transformer);
    auto control = ZImageControlPipeline(kit::log::Logger("quorvane.test")).loadControlTransformer(snapshot, base);
    std::vector<TensorSpec> specs;
    // Only paths starting with "control_" are kept, so the file holds no base weights.
    for (const auto& [path, tensor] : control->parameterMap())
        if (path.starts_with("control_"))
            specs.push_back({path, std::vector<int>(tensor.shape().begin(), tensor.shape().end())});
    auto controlTensors = randomTensors(specs, 11);
    // Scaled to a twentieth and stored as bfloat16, unlike the LoRA tensors below, which are
    // written as generated.
    for (auto& [_, tensor] : controlTensors) tensor = mx::astype(mx::multiply(tensor, mx::array(0.05f)), mx::bfloat16);
    writeSafeTensors(files.controlnet, controlTensors);

    int dim = int(base.dim);
    std::vector<TensorSpec> pairs;
    // Only the first two layers get a pair. Each has rank 2: up [dim, 2] times down [2, dim] gives
    // a [dim, dim] change for to_q.
    for (int layer = 0; layer < 2; ++layer) {
        auto name = "layers." + std::to_string(layer) + ".attention.to_q";
        pairs.push_back({name + ".lora_down.weight", {2, dim}});
        pairs.push_back({name + ".lora_up.weight", {dim, 2}});
    }
    writeSafeTensors(files.lora, randomTensors(pairs, 12));
    return files;
}

}  // namespace quorvane::testing
