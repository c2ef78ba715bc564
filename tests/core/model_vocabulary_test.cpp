/*
 * Pins the fixed vocabulary of the core models: raw strings, display names, sizes and memory
 * figures, and the way back from a string to a value. The table tests walk allCases by index
 * beside a local array of expected rows, so the order of the cases is checked together with their
 * contents, and each row is also sent back through fromRawValue. Near misses are covered as well:
 * they must give std::nullopt, or DecodingError when they arrive as JSON.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/models/decoding_error.h"
#include "core/models/dimension_preset.h"
#include "core/models/guide_image_mode.h"
#include "core/models/model_defaults.h"
#include "core/models/model_variant.h"

using namespace quorvane;

TEST(ModelVariantTest, TableInDeclarationOrder) {
    struct Row {
        const char* rawValue;
        const char* displayName;
        bool isTurbo;
        double vram;
        std::int64_t minimumRAM;
    };
    // Row i is compared with case i, so inserting or moving a case means changing this array at
    // the same place.
    const Row rows[] = {
        {"Tongyi-MAI/Z-Image-Turbo", "Z-Image-Turbo (Full)", true, 21.0, 32},
        {"velko/Z-Image-Turbo-8bit", "Z-Image-Turbo (8-bit)", true, 7.5, 16},
        {"Tongyi-MAI/Z-Image", "Z-Image (Base Full)", false, 21.0, 32},
        {"velko/Z-Image-8bit", "Z-Image (Base 8-bit)", false, 7.5, 16},
    };
    // ASSERT rather than EXPECT: a wrong size has to end the test here, because the loop below
    // indexes allCases up to 3 without a further check.
    ASSERT_EQ(ModelVariant::allCases.size(), 4u);
    EXPECT_EQ(ModelVariant::allCases[0], ModelVariant::full);
    EXPECT_EQ(ModelVariant::allCases[3], ModelVariant::baseQuantized8bit);
    for (std::size_t i = 0; i < 4; ++i) {
        ModelVariant v = ModelVariant::allCases[i];
        SCOPED_TRACE(rows[i].rawValue);
        EXPECT_EQ(v.rawValue(), rows[i].rawValue);
        // The raw value doubles as the Hugging Face id, so changing one changes the other.
        EXPECT_EQ(v.huggingFaceId(), rows[i].rawValue);
        EXPECT_EQ(v.displayName(), rows[i].displayName);
        EXPECT_EQ(v.isTurbo(), rows[i].isTurbo);
        // Exactly one of the two flags holds for a variant; being both or neither fails here.
        EXPECT_NE(v.isTurbo(), v.isBase());
        EXPECT_EQ(v.estimatedVRAM(), rows[i].vram);
        EXPECT_EQ(v.minimumRAM(), rows[i].minimumRAM);
        EXPECT_EQ(ModelVariant::fromRawValue(rows[i].rawValue), v);
    }
}

// Differing case, a leading space and an empty string each give std::nullopt; none is trimmed,
// folded or replaced by a default variant.
TEST(ModelVariantTest, RawValueMatchIsExact) {
    EXPECT_EQ(ModelVariant::fromRawValue("Tongyi-MAI/Z-Image-Turbo"), ModelVariant::full);
    EXPECT_EQ(ModelVariant::fromRawValue("tongyi-mai/z-image-turbo"), std::nullopt);
    EXPECT_EQ(ModelVariant::fromRawValue(" velko/Z-Image-8bit"), std::nullopt);
    EXPECT_EQ(ModelVariant::fromRawValue(""), std::nullopt);
}

TEST(ModelDefaultsTest, Values) {
    EXPECT_EQ(ModelDefaults::width, 512);
    EXPECT_EQ(ModelDefaults::height, 512);
    EXPECT_EQ(ModelDefaults::steps, 9);
    EXPECT_EQ(ModelDefaults::guidanceScale, 0.0f);
    EXPECT_EQ(ModelDefaults::maxSequenceLength, 512);
}

TEST(DimensionPresetTest, TableInDeclarationOrder) {
    struct Row {
        const char* rawValue;
        const char* displayName;
        std::int64_t width, height;
    };
    // The last row, custom, has a size of its own that equals the first row's, so a size alone
    // does not identify a preset.
    const Row rows[] = {
        {"1024x1024", "Square (1024x1024)", 1024, 1024},
        {"512x512", "Square Small (512x512)", 512, 512},
        {"1152x640", "Landscape 16:9 (1152x640)", 1152, 640},
        {"640x1152", "Portrait 9:16 (640x1152)", 640, 1152},
        {"1024x576", "Landscape Wide (1024x576)", 1024, 576},
        {"576x1024", "Portrait Tall (576x1024)", 576, 1024},
        {"Custom", "Custom", 1024, 1024},
    };
    ASSERT_EQ(DimensionPreset::allCases.size(), 7u);
    EXPECT_EQ(DimensionPreset::allCases[6], DimensionPreset::custom);
    for (std::size_t i = 0; i < 7; ++i) {
        DimensionPreset p = DimensionPreset::allCases[i];
        SCOPED_TRACE(rows[i].rawValue);
        EXPECT_EQ(p.rawValue(), rows[i].rawValue);
        EXPECT_EQ(p.displayName(), rows[i].displayName);
        EXPECT_EQ(p.width(), rows[i].width);
        EXPECT_EQ(p.height(), rows[i].height);
        EXPECT_EQ(DimensionPreset::fromRawValue(rows[i].rawValue), p);
    }
    // One letter in the wrong case is enough to miss: "1152x640" and "Custom" are the spellings
    // that match.
    EXPECT_EQ(DimensionPreset::fromRawValue("1152X640"), std::nullopt);
    EXPECT_EQ(DimensionPreset::fromRawValue("custom"), std::nullopt);
}

TEST(DimensionPresetTest, TheMatchingPresetIsTheOneOfExactlyThatSize) {
    EXPECT_EQ(DimensionPreset::matching(512, 512), DimensionPreset::square512);
    // Not `custom`, which measures the same.
    EXPECT_EQ(DimensionPreset::matching(1024, 1024), DimensionPreset::square1024);
    EXPECT_EQ(DimensionPreset::matching(1024, 576), DimensionPreset::landscapeWide);
    EXPECT_EQ(DimensionPreset::matching(576, 1024), DimensionPreset::portraitTall);
    // No row measures 800 x 600, so the answer is custom, not the nearest size.
    EXPECT_EQ(DimensionPreset::matching(800, 600), DimensionPreset::custom);
    // Both sides must match in the same row: 576 occurs as a height (1024x576) and as a width
    // (576x1024), but never as both.
    EXPECT_EQ(DimensionPreset::matching(576, 576), DimensionPreset::custom);
}

TEST(GuideImageModeTest, TableInDeclarationOrder) {
    struct Row {
        const char* rawValue;
        const char* displayName;
        const char* description;
        const char* iconName;
    };
    // Raw value and display name can differ: canny is shown as Edges and hed as Soft, so a label
    // cannot be used for the lookup.
    const Row rows[] = {
        {"original", "Original", "Use the picture itself as the guide", "photo"},
        {"pose", "Pose", "Extract body pose for character generation", "figure.stand"},
        {"depth", "Depth", "Use depth information for spatial control", "cube.transparent"},
        {"canny", "Edges", "Use sharp edges for precise structure", "pencil.and.outline"},
        {"hed", "Soft", "Use soft edges for smoother structure", "waveform.path"},
    };
    ASSERT_EQ(GuideImageMode::allCases.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        GuideImageMode m = GuideImageMode::allCases[i];
        SCOPED_TRACE(rows[i].rawValue);
        EXPECT_EQ(m.rawValue(), rows[i].rawValue);
        EXPECT_EQ(m.displayName(), rows[i].displayName);
        EXPECT_EQ(m.description(), rows[i].description);
        EXPECT_EQ(m.iconName(), rows[i].iconName);
        EXPECT_EQ(GuideImageMode::fromRawValue(rows[i].rawValue), m);
    }
    EXPECT_EQ(GuideImageMode::fromRawValue("HED"), std::nullopt);
}

TEST(GuideImageModeTest, JsonIsTheBareRawValue) {
    EXPECT_EQ(nlohmann::json(GuideImageMode(GuideImageMode::depth)).dump(), "\"depth\"");
    EXPECT_EQ(nlohmann::json("hed").get<GuideImageMode>(), GuideImageMode::hed);
    EXPECT_THROW(nlohmann::json("Depth").get<GuideImageMode>(), DecodingError);
    // A value of the wrong JSON type must also surface as DecodingError, so a caller has one
    // exception type to catch for a bad string, a number or an object.
    EXPECT_THROW(nlohmann::json(3).get<GuideImageMode>(), DecodingError);
    EXPECT_THROW(nlohmann::json::parse(R"({"rawValue":"depth"})").get<GuideImageMode>(), DecodingError);
}
