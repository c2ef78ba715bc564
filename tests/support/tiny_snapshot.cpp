#include "tests/support/tiny_snapshot.h"

#include "engine/support/z_image_files.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

TinyConfigs::TinyConfigs() {
    transformer = {
        {"in_channels", 16},  {"dim", 64},       {"n_layers", 2},        {"n_refiner_layers", 1},
        {"n_heads", 2},       {"n_kv_heads", 2}, {"norm_eps", 1e-5},     {"qk_norm", true},
        {"cap_feat_dim", 32}, {"rope_theta", 256.0}, {"t_scale", 1000.0}, {"axes_dims", {8, 12, 12}},
        {"axes_lens", {1536, 512, 512}},
    };
    vae = {
        {"block_out_channels", {32, 32}}, {"latent_channels", 16},   {"scaling_factor", 0.3611},
        {"shift_factor", 0.1159},         {"sample_size", 64},       {"in_channels", 3},
        {"out_channels", 3},              {"layers_per_block", 1},   {"norm_num_groups", 8},
        {"mid_block_add_attention", true},
    };
    scheduler = {{"num_train_timesteps", 1000}, {"shift", 3.0}, {"use_dynamic_shifting", false}};
    textEncoder = {
        {"hidden_size", 32},        {"num_hidden_layers", 2},           {"num_attention_heads", 4},
        {"num_key_value_heads", 2}, {"intermediate_size", 64},          {"max_position_embeddings", 512},
        {"rope_theta", 1000000.0},  {"vocab_size", 300},                {"rms_norm_eps", 1e-6},
        {"head_dim", 8},
    };
}

void TinyConfigs::write(const std::filesystem::path& snapshot) const {
    using namespace zimage;
    writeText(snapshot / ZImageFiles::modelIndex, R"({"_class_name": "ZImagePipeline"})");
    writeText(snapshot / ZImageFiles::transformerConfig, transformer.dump(2));
    writeText(snapshot / ZImageFiles::vaeConfig, vae.dump(2));
    writeText(snapshot / ZImageFiles::schedulerConfig, scheduler.dump(2));
    writeText(snapshot / ZImageFiles::textEncoderConfig, textEncoder.dump(2));
}

}  // namespace quorvane::testing
