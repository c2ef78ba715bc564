/*
 * Checks how layer names from differently styled adapter files are rewritten to the transformer's
 * parameter paths, and which paths count as targets. The first test feeds names through the mapper
 * and compares whole strings; the second pins the size, ends and index limits of the target list.
 * The mapper is used through static calls, so the cases do not depend on order.
 */
#include <gtest/gtest.h>

#include "engine/lora/lora_key_mapper.h"

using namespace zimage;

namespace {

TEST(LoRAKeyMapper, MapsBaseNamesOntoTransformerPaths) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // ".weight" is added unless the name already ends in ".weight" or ".bias". One leading prefix
    // is removed, so "diffusion_model.transformer." still leaves "transformer.".
    for (auto c : {
             Case{"layers.3.attention.to_q", "layers.3.attention.to_q.weight"},
             Case{"transformer_blocks.0.attn.to_out.0", "layers.0.attention.to_out.0.weight"},
             Case{"single_transformer_blocks.5.attn.to_k", "layers.5.attention.to_k.weight"},
             Case{"transformer_blocks_0_ff_net_0_proj", "layers.0.feed_forward.w1.weight"},
             Case{"noise_refiner.1.mlp.up_proj", "noise_refiner.1.feed_forward.w3.weight"},
             Case{"model.layers.2.feed_forward.w2", "layers.2.feed_forward.w2.weight"},
             Case{"context_refiner.0.attention.norm_q.bias", "context_refiner.0.attention.norm_q.bias"},
             Case{"layers_4_attention_to_q", "layers.4.attention.to.q.weight"},
             Case{"layers.0.feed_forward.w1.weight", "layers.0.feed_forward.w1.weight"},
             Case{"ff_net_2", "feed_forward.w2.weight"},
             Case{"blk_+7_-1_7a", "blk.+7.-1.7a.weight"},
             Case{"layers.1.attn1.to_q", "layers.1.attention.to_q.weight"},
             Case{"diffusion_model.transformer.layers.0.attention.to_q", "transformer.layers.0.attention.to_q.weight"},
             Case{"transformer.layers.0.attention.to_q", "layers.0.attention.to_q.weight"},
             Case{"lora_unet_single_transformer_blocks_2_attn_to_v", "layers.2.attn.to.v.weight"},
             Case{"layers.0.ff.net.2.extra", "layers.0.feed_forward.w2.extra.weight"},
         }) {
        EXPECT_EQ(LoRAKeyMapper::mapToZImageKey(c.name), c.expected) << c.name;
    }
}

TEST(LoRAKeyMapper, TargetPaths) {
    const auto& paths = LoRAKeyMapper::supportedTargetPaths();
    // Seven layers per block (four attention, three feed-forward) over 30 + 2 + 2 blocks make 7 ·
    // 34 = 238.
    ASSERT_EQ(paths.size(), 238u);
    EXPECT_EQ(paths.front(), "layers.0.attention.to_q.weight");
    EXPECT_EQ(paths.back(), "context_refiner.1.feed_forward.w3.weight");
    EXPECT_EQ(LoRAKeyMapper::allMappingKeys().size(), 25u);
    EXPECT_TRUE(LoRAKeyMapper::isValidTarget("layers.29.feed_forward.w3"));
    EXPECT_TRUE(LoRAKeyMapper::isValidTarget("noise_refiner.0.attention.to_out.0.weight"));
    // Indices start at 0, so 29 is the last main layer and 1 the last context refiner block.
    EXPECT_FALSE(LoRAKeyMapper::isValidTarget("layers.30.attention.to_q.weight"));
    EXPECT_FALSE(LoRAKeyMapper::isValidTarget("context_refiner.2.attention.to_q"));
}

}  // namespace
