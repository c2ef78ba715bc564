/*
 * Checks that the four configuration files of a snapshot load into typed settings, and that
 * unusable values are refused with a message naming the file and the key. The tests start from a
 * small valid set of JSON objects, change one or more keys, write the set to a temporary folder
 * and load it. Loading checks each file by itself; a separate call then compares the networks with
 * each other. That split is why a snapshot can load and still be reported as not fitting together.
 * The last tests cover missing files, the size divisor of the image decoder and the fixed file
 * layout.
 */
#include <gtest/gtest.h>

#include "engine/support/error.h"
#include "engine/support/z_image_files.h"
#include "engine/support/z_image_model_configs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_snapshot.h"

using namespace zimage;
using quorvane::testing::TempDir;
using quorvane::testing::TinyConfigs;

namespace {

// The changes here are oddities that must be tolerated, in contrast to the refused ones further
// down.
TEST(ZImageModelConfigs, LoadsTheFourConfigurations) {
    TempDir dir;
    TinyConfigs configs;
    configs.transformer["unknown_key"] = "ignored";
    configs.vae["use_quant_conv"] = false;
    configs.vae["use_post_quant_conv"] = nullptr;  // null counts as absent
    configs.transformer["dim"] = 64.0;             // a whole number written as a float is an integer
    configs.write(dir.path());
    auto loaded = ZImageModelConfigs::load(dir.path());
    EXPECT_EQ(loaded.transformer.dim, 64);
    // The axes add up to 32, the width of one head when width 64 is shared by 2 heads. Several
    // refused cases below break this relation.
    EXPECT_EQ(loaded.transformer.axesDims, (std::vector<int64_t>{8, 12, 12}));
    EXPECT_TRUE(loaded.transformer.qkNorm);
    // An explicit false has to stay distinct from an absent key: this one reads as a set optional,
    // and the null one beside it as unset.
    EXPECT_EQ(loaded.vae.useQuantConv, std::optional<bool>(false));
    EXPECT_FALSE(loaded.vae.usePostQuantConv.has_value());
    // Optional scheduler keys that the file lacks stay unset, so code using them can tell absence
    // from zero.
    EXPECT_FALSE(loaded.scheduler.baseShift.has_value());
    EXPECT_FALSE(loaded.scheduler.maxImageSeqLen.has_value());
    EXPECT_EQ(loaded.textEncoder.headDim, 8);
    EXPECT_FLOAT_EQ(loaded.textEncoder.rmsNormEps, 1e-6f);
}

TEST(ZImageModelConfigs, TheDefaultModelReadsWithinTheBounds) {
    // The bounds refuse what no real model comes near; the model the application
    // downloads must read.
    TempDir dir;
    // Writes the full-size configurations only. No network is built, so the large dimensions cost
    // nothing here.
    quorvane::testing::defaultModelConfigs().write(dir.path());
    auto loaded = ZImageModelConfigs::load(dir.path());
    EXPECT_EQ(loaded.transformer.dim, 3840);
    EXPECT_EQ(loaded.textEncoder.vocabSize, 151936);
    EXPECT_EQ(loaded.vae.blockOutChannels.size(), 4u);
    // Loading does not compare the files with each other, so the fit needs a call of its own.
    EXPECT_NO_THROW(loaded.checkNetworksFit());
}

// One refused configuration: the case name for the test report, the change that spoils a valid
// set, and the whole message expected.
struct BadConfig {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    void (*spoil)(TinyConfigs&);
    const char* message;  // names the file inside the snapshot
};

class ZImageModelConfigsErrors : public ::testing::TestWithParam<BadConfig> {};

// The set is valid before the change, so the message must come from that change alone. A broader
// spoiling function would make the result depend on the order of the checks.
TEST_P(ZImageModelConfigsErrors, FailWithTheDecodingErrorNamingTheFile) {
    TempDir dir;
    TinyConfigs configs;
    // Has to run before the files are written, as the loader sees nothing but what is on disk.
    GetParam().spoil(configs);
    configs.write(dir.path());
    try {
        ZImageModelConfigs::load(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const JSONDecodingError& e) {
        // The text is compared whole, so the key, the bounds and the value found are all fixed by
        // the case.
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// Range checks look at one value, relation checks at several. Axes 8, 12 and 16 add up to 36
// against heads of 32, while 7, 13 and 12 add up to 32 and so pass the sum, leaving the odd 7 as
// the fault. Three heads do not divide width 64, nor 7 groups 32 channels. A float ends near
// 3.4e38, so 1e39 is a valid double that cannot be kept. Null in a required key reads as a missing
// key, not as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZImageModelConfigsErrors,
    ::testing::Values(BadConfig{"missing_axes_lens", [](TinyConfigs& c) { c.transformer.erase("axes_lens"); },
                                "transformer/config.json: missing key 'axes_lens'"},
                      BadConfig{"missing_rope_theta", [](TinyConfigs& c) { c.textEncoder.erase("rope_theta"); },
                                "text_encoder/config.json: missing key 'rope_theta'"},
                      BadConfig{"null_required", [](TinyConfigs& c) { c.textEncoder["head_dim"] = nullptr; },
                                "text_encoder/config.json: missing key 'head_dim'"},
                      BadConfig{"fraction_for_integer", [](TinyConfigs& c) { c.transformer["n_layers"] = 5.5; },
                                "transformer/config.json: key 'n_layers': expected an integer, found number"},
                      BadConfig{"text_for_number", [](TinyConfigs& c) { c.scheduler["shift"] = "3"; },
                                "scheduler/scheduler_config.json: key 'shift': expected a number, found string"},
                      BadConfig{"number_for_boolean", [](TinyConfigs& c) { c.vae["mid_block_add_attention"] = 1; },
                                "vae/config.json: key 'mid_block_add_attention': expected a boolean, found number"},
                      BadConfig{"optional_of_wrong_type",
                                [](TinyConfigs& c) { c.scheduler["base_image_seq_len"] = "x"; },
                                "scheduler/scheduler_config.json: key 'base_image_seq_len': expected an integer, "
                                "found string"},
                      BadConfig{"top_level_array", [](TinyConfigs& c) { c.vae = nlohmann::json::array({1, 2}); },
                                "vae/config.json: VAE configuration: top level is not an object"},
                      // Values a network cannot be built from, or not in the memory and time there is.
                      BadConfig{"a_billion_layers", [](TinyConfigs& c) { c.transformer["n_layers"] = 1'000'000'000; },
                                "transformer/config.json: key 'n_layers': expected an integer from 1 to 1024, "
                                "found 1000000000"},
                      BadConfig{"width_past_int",
                                [](TinyConfigs& c) { c.transformer["dim"] = int64_t(1) << 40; },
                                "transformer/config.json: key 'dim': expected an integer from 1 to 65536, "
                                "found 1099511627776"},
                      BadConfig{"rotary_table_of_1e11_positions",
                                [](TinyConfigs& c) { c.transformer["axes_lens"] = {100'000'000'000, 512, 512}; },
                                "transformer/config.json: key 'axes_lens': expected an integer from 1 to 16384, "
                                "found 100000000000"},
                      BadConfig{"no_key_value_heads",
                                [](TinyConfigs& c) { c.textEncoder["num_key_value_heads"] = 0; },
                                "text_encoder/config.json: key 'num_key_value_heads': expected an integer from 1 to "
                                "65536, found 0"},
                      BadConfig{"key_value_heads_not_dividing_heads",
                                [](TinyConfigs& c) { c.textEncoder["num_key_value_heads"] = 3; },
                                "text_encoder/config.json: key 'num_key_value_heads': 3 key/value heads do not "
                                "divide 4 heads"},
                      BadConfig{"no_groups", [](TinyConfigs& c) { c.vae["norm_num_groups"] = 0; },
                                "vae/config.json: key 'norm_num_groups': expected an integer from 1 to 65536, found 0"},
                      BadConfig{"seventeen_levels",
                                [](TinyConfigs& c) { c.vae["block_out_channels"] = std::vector<int>(17, 32); },
                                "vae/config.json: key 'block_out_channels': expected from 1 to 16 entries, found 17"},
                      BadConfig{"negative_channels", [](TinyConfigs& c) { c.vae["block_out_channels"] = {-32, 32}; },
                                "vae/config.json: key 'block_out_channels': expected an integer from 1 to 65536, "
                                "found -32"},
                      BadConfig{"scaling_by_zero", [](TinyConfigs& c) { c.vae["scaling_factor"] = 0; },
                                "vae/config.json: key 'scaling_factor': expected a positive number, found 0"},
                      BadConfig{"negative_epsilon", [](TinyConfigs& c) { c.transformer["norm_eps"] = -1; },
                                "transformer/config.json: key 'norm_eps': expected a non-negative number, found -1"},
                      BadConfig{"heads_not_dividing_width", [](TinyConfigs& c) { c.transformer["n_heads"] = 3; },
                                "transformer/config.json: key 'n_heads': 3 heads do not divide width 64"},
                      BadConfig{"rotary_axes_past_the_head_width",
                                [](TinyConfigs& c) { c.transformer["axes_dims"] = {8, 12, 16}; },
                                "transformer/config.json: key 'axes_dims': rotary axes 36 wide in all, heads 32 wide"},
                      BadConfig{"odd_rotary_axis", [](TinyConfigs& c) { c.transformer["axes_dims"] = {7, 13, 12}; },
                                "transformer/config.json: key 'axes_dims': a rotary axis of odd width 7"},
                      BadConfig{"a_length_short", [](TinyConfigs& c) { c.transformer["axes_lens"] = {1536, 512}; },
                                "transformer/config.json: key 'axes_lens': 2 lengths for 3 rotary axes"},
                      BadConfig{"groups_not_dividing_channels", [](TinyConfigs& c) { c.vae["norm_num_groups"] = 7; },
                                "vae/config.json: key 'norm_num_groups': 7 groups do not divide 32 channels"},
                      BadConfig{"odd_text_head_width", [](TinyConfigs& c) { c.textEncoder["head_dim"] = 9; },
                                "text_encoder/config.json: key 'head_dim': rotary embedding needs an even width, "
                                "not 9"},
                      BadConfig{"no_timesteps", [](TinyConfigs& c) { c.scheduler["num_train_timesteps"] = 0; },
                                "scheduler/scheduler_config.json: key 'num_train_timesteps': expected an integer "
                                "from 1 to 16777216, found 0"},
                      // Numbers that would make the schedule NaN: every image would come out black.
                      BadConfig{"shift_past_float", [](TinyConfigs& c) { c.scheduler["shift"] = 1e300; },
                                "scheduler/scheduler_config.json: key 'shift': 1e+300 is too large for a 32-bit "
                                "number"},
                      BadConfig{"no_shift", [](TinyConfigs& c) { c.scheduler["shift"] = 0; },
                                "scheduler/scheduler_config.json: key 'shift': expected a positive number, found 0"},
                      BadConfig{"dynamic_shift_between_equal_lengths",
                                [](TinyConfigs& c) {
                                    // The rule on the two lengths concerns dynamic shifting, so
                                    // this case switches it on together with setting them.
                                    c.scheduler["use_dynamic_shifting"] = true;
                                    c.scheduler["base_image_seq_len"] = 256;
                                    // Equal lengths are already refused. A shift interpolated
                                    // between them would divide by their difference, 256 - 256 =
                                    // 0.
                                    c.scheduler["max_image_seq_len"] = 256;
                                },
                                "scheduler/scheduler_config.json: key 'max_image_seq_len': 256 is not above "
                                "base_image_seq_len 256"},
                      BadConfig{"rope_theta_past_float", [](TinyConfigs& c) { c.transformer["rope_theta"] = 1e39; },
                                "transformer/config.json: key 'rope_theta': 1e+39 is too large for a 32-bit number"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both mismatches are reported under the transformer's key, with the other file named in the text,
// so the reader sees the two places that disagree.
TEST(ZImageModelConfigs, NetworksThatDoNotFitTogetherAreNamedByTheTransformerKey) {
    const std::pair<void (*)(TinyConfigs&), const char*> cases[] = {
        {[](TinyConfigs& c) { c.transformer["cap_feat_dim"] = 48; },
         "transformer/config.json: key 'cap_feat_dim': 48 caption features, but text_encoder/config.json gives 32"},
        {[](TinyConfigs& c) { c.vae["latent_channels"] = 4; },
         "transformer/config.json: key 'in_channels': 16 latent channels, but vae/config.json has 4"},
    };
    // One folder serves all cases; writing a set replaces the files of the previous one.
    TempDir dir;
    TinyConfigs().write(dir.path());
    // Shows that the unchanged set fits, so a failure below comes from the changed key and not
    // from the starting values.
    EXPECT_NO_THROW(ZImageModelConfigs::load(dir.path()).checkNetworksFit());
    for (const auto& [spoil, message] : cases) {
        // Starts from fresh values each time. Otherwise the first mismatch would still be there in
        // the second case and could be reported in its place.
        TinyConfigs configs;
        spoil(configs);
        configs.write(dir.path());
        // Each file reads alone: tests load single networks from such snapshots.
        const auto loaded = ZImageModelConfigs::load(dir.path());
        // Loading stands outside the try block on purpose: an exception from it would fail the
        // test, not pass for the mismatch expected here.
        try {
            loaded.checkNetworksFit();
            ADD_FAILURE() << "fit: " << message;
        } catch (const JSONDecodingError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// The kinds of exception tell the cases apart: a file that cannot be read gives FileReadError, one
// that reads but does not parse gives JSONDecodingError.
TEST(ZImageModelConfigs, StopsAtTheFirstMissingFile) {
    TempDir dir;
    TinyConfigs().write(dir.path());
    std::filesystem::remove(dir / ZImageFiles::schedulerConfig);
    // A broken text-encoder file would fail differently: it must not be opened.
    quorvane::testing::writeText(dir / ZImageFiles::textEncoderConfig, "not json");
    // Had the text encoder file been opened, its content would have given a JSONDecodingError, so
    // this type shows that loading stopped at the scheduler.
    EXPECT_THROW(ZImageModelConfigs::load(dir.path()), FileReadError);
    std::filesystem::create_directories(dir / ZImageFiles::schedulerConfig);  // a folder is no file
    EXPECT_THROW(ZImageModelConfigs::load(dir.path()), FileReadError);
    // The folder has to go before a file can be written under the same name. It is empty, so a
    // plain remove is enough.
    std::filesystem::remove(dir / ZImageFiles::schedulerConfig);
    quorvane::testing::writeText(dir / ZImageFiles::schedulerConfig, "{broken");
    EXPECT_THROW(ZImageModelConfigs::load(dir.path()), JSONDecodingError);
}

// The divisor doubles for every level after the first: 2 entries give 2, 4 give 8, and 63 give 2
// to the power 62. With 64 entries the result would be 2 to the power 63, one past the largest
// signed 64-bit value, so from there on the rule answers 1. An empty list answers 1 too, which
// keeps the value usable as a divisor.
TEST(ZImageVAEConfig, LatentDivisorRule) {
    struct Case {
        size_t entries;
        int64_t expected;
    };
    for (auto c :
         {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{4, 8}, Case{63, int64_t(1) << 62}, Case{64, 1}, Case{70, 1}}) {
        ZImageVAEConfig vae;
        // Only the number of entries counts; the channel value 8 has no part in the result.
        vae.blockOutChannels.assign(c.entries, 8);
        EXPECT_EQ(vae.latentDivisor(), c.expected) << c.entries << " entries";
        // Both accessors must agree for each case, the fallback to 1 included.
        EXPECT_EQ(vae.vaeScaleFactor(), c.expected);
    }
}

// The paths are relative to the snapshot folder and use forward slashes.
TEST(ZImageFiles, LayoutConstants) {
    EXPECT_EQ(ZImageFiles::tokenizerFiles,
              (std::vector<std::string>{"tokenizer/merges.txt", "tokenizer/tokenizer.json",
                                        "tokenizer/tokenizer_config.json", "tokenizer/vocab.json"}));
    // The cache folder is the given base plus a fixed name. The base does not exist, so the result
    // is worked out from the path alone.
    EXPECT_EQ(ZImageRepository::defaultCacheDirectory("/nowhere/x"), std::filesystem::path("/nowhere/x/z-image-turbo"));
    EXPECT_EQ(ZImageRepository::id, "Tongyi-MAI/Z-Image-Turbo");
}

}  // namespace
