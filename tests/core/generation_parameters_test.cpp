/*
 * Checks the input side of a generation: parameters built from a size preset, their one-line
 * description, and the style, control image and inpainting settings they can carry. Most style
 * tests start from one hub catalogue entry and change a single field, so each result can be traced
 * to that field. They cover which source wins, hub or local, and which local paths are accepted.
 * The last test fixes what equality means for wrapped images, which the inpainting record follows
 * as well.
 */
#include <gtest/gtest.h>

#include "core/models/generation_parameters.h"

using namespace quorvane;

namespace {

// Leaves localPath and weightPath unset, so an unchanged entry resolves to the hub repository.
// Tests add or reset fields on their own copy.
LoRAEntry hubEntry() {
    LoRAEntry entry;
    entry.id = "style";
    entry.name = "Style";
    entry.category = "artistic";
    entry.huggingFaceId = "owner/repo";
    entry.filename = "style.safetensors";
    entry.defaultScale = 0.8f;
    return entry;
}

// Each call allocates a new pixel buffer, so two calls with the same colour give equal pixels but
// separate images. The equality test relies on this.
QImage solidImage(QColor color) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

}  // namespace

TEST(GenerationParametersTest, WithPresetUsesThePresetSizeAndNoExtras) {
    // The custom preset still has a concrete size, 1024x1024. The final 256 goes to
    // enhanceMaxTokens and leaves maxSequenceLength at 512.
    auto parameters = GenerationParameters::withPreset("a fox", DimensionPreset::custom, std::nullopt, 9, 0.0f, 7,
                                                       ModelVariant::full, true, 256);
    EXPECT_EQ(parameters.width, 1024);
    EXPECT_EQ(parameters.height, 1024);
    EXPECT_EQ(parameters.maxSequenceLength, 512);
    EXPECT_FALSE(parameters.loraConfig || parameters.controlImageConfig || parameters.inpaintingConfig);
    EXPECT_EQ(parameters.seed, 7u);
    EXPECT_TRUE(parameters.enhancePrompt);
    EXPECT_EQ(parameters.enhanceMaxTokens, 256);

    auto tall = GenerationParameters::withPreset("p", DimensionPreset::portraitTall, "", 9, 0.0f, std::nullopt,
                                                 ModelVariant::full, false, 512);
    EXPECT_EQ(tall.width, 576);
    EXPECT_EQ(tall.height, 1024);
}

TEST(GenerationParametersTest, DescriptionWithOnlyRequiredItems) {
    // With no seed, negative prompt or extras set, their parts vanish from the text entirely,
    // labels included.
    GenerationParameters parameters{.prompt = "a red fox",
                                    .width = 1024,
                                    .height = 576,
                                    .steps = 9,
                                    .guidanceScale = 0.0f,
                                    .modelVariant = ModelVariant::quantized8bit};
    EXPECT_EQ(parameters.description(),
              "GenerationParameters(prompt: \"a red fox\", size: 1024x576, steps: 9, guidance: 0.0, "
              "model: Z-Image-Turbo (8-bit))");
}

TEST(GenerationParametersTest, DescriptionWithEveryOptionalItem) {
    // The seed is the largest 64-bit unsigned value, 2^64 - 1, which would print as -1 if it
    // passed through a signed type. The negative prompt is present but empty, and so must still be
    // printed as a pair of quotes.
    GenerationParameters parameters{
        .prompt = "p",
        .negativePrompt = "",
        .width = 512,
        .height = 512,
        .steps = 50,
        .guidanceScale = 3.5f,
        .seed = 18446744073709551615u,
        .modelVariant = ModelVariant::baseFull,
        .loraConfig = LoRAConfig(std::filesystem::path("/data/loras/mine.safetensors"), 0.75f),
        .controlImageConfig =
            ControlImageConfig(solidImage(Qt::red), 0.6f, "repo", std::nullopt, GuideImageMode::canny),
        .inpaintingConfig = InpaintingConfig(solidImage(Qt::red), solidImage(Qt::white)),
        .enhancePrompt = true,
        .enhanceMaxTokens = 256,
    };
    // The optional parts follow the model in a fixed order. A local style shows only its file
    // name, not the folder, and canny mode appears under its display name.
    EXPECT_EQ(parameters.description(),
              "GenerationParameters(prompt: \"p\", size: 512x512, steps: 50, guidance: 3.5, "
              "model: Z-Image (Base Full), negative: \"\", seed: 18446744073709551615, "
              "lora: [local] mine.safetensors @ 0.75, guideImage: [Edges] @ 0.6, inpainting: enabled, "
              "enhance: 256 tokens)");

    // A hub style prints its repository even without a file name; a style naming nothing prints nothing.
    parameters = GenerationParameters{.prompt = "p", .loraConfig = LoRAConfig("owner/repo", std::nullopt, 1.0f)};
    // The closing bracket in the searched text shows that the scale ends the description and that
    // no later part was added.
    EXPECT_NE(parameters.description().find(", lora: owner/repo @ 1.0)"), std::string::npos);
    LoRAEntry nothing = hubEntry();
    nothing.huggingFaceId.reset();
    parameters.loraConfig = LoRAConfig(nothing);
    EXPECT_EQ(parameters.description().find("lora"), std::string::npos);
}

TEST(LoRAConfigTest, FromCatalogueEntry) {
    const std::filesystem::path folder = "/data/Quorvane/loras";

    // A hub entry: the weight path wins over the file name; no scale gives the entry's default.
    LoRAEntry entry = hubEntry();
    entry.weightPath = "weights/style-v2.safetensors";
    LoRAConfig hub(entry, std::nullopt, folder);
    EXPECT_EQ(hub.huggingFaceId, "owner/repo");
    EXPECT_EQ(hub.filename, "weights/style-v2.safetensors");
    EXPECT_FALSE(hub.isLocal());
    // The scale argument was nullopt, so the entry's 0.8 is used. The next line passes 1.5, which
    // overrides it.
    EXPECT_EQ(hub.scale, 0.8f);
    EXPECT_EQ(LoRAConfig(entry, 1.5f, folder).scale, 1.5f);

    // A local path makes a local style even when the entry also names a hub repository.
    entry.localPath = "mine.safetensors";
    // The entry still has its repository and weight path, yet both hub fields must come out empty:
    // a config has one source, never a mix.
    LoRAConfig local(entry, std::nullopt, folder);
    EXPECT_TRUE(local.isLocal());
    EXPECT_EQ(local.localURL, folder / "mine.safetensors");
    EXPECT_EQ(local.huggingFaceId, std::nullopt);
    EXPECT_EQ(local.filename, std::nullopt);

    // Neither a local path nor a hub id: names no style.
    LoRAEntry neither = hubEntry();
    neither.huggingFaceId.reset();
    LoRAConfig none(neither, std::nullopt, folder);
    EXPECT_FALSE(none.isLocal());
    EXPECT_EQ(none.huggingFaceId, std::nullopt);
    EXPECT_EQ(none.filename, std::nullopt);
}

TEST(LoRAConfigTest, LocalPathMustStayInsideTheStyleFolder) {
    const std::filesystem::path folder = "/data/Quorvane/loras";
    struct Case {
        const char* localPath;
        std::optional<std::filesystem::path> expected;
    };
    // Paths are judged by where they end up but stored as written: "sub/../mine.safetensors" stays
    // inside and keeps its "..", while "sub/../../escape.safetensors" goes down one level and up
    // two, so it leaves. A leading slash must be dropped before joining, because operator/ would
    // otherwise replace the folder with the absolute path. "." and "" name the folder itself, not
    // a file in it.
    const Case cases[] = {
        {"sub/mine.safetensors", folder / "sub/mine.safetensors"},
        {"sub/../mine.safetensors", folder / "sub/../mine.safetensors"},
        {"/mine.safetensors", folder / "mine.safetensors"},
        {"../mine.safetensors", std::nullopt},
        {"sub/../../escape.safetensors", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localPath);
        // The entry keeps its hub id, so the rejected cases also prove that a bad local path does
        // not fall back to the repository. This holds for "" too: an empty path counts as given.
        LoRAEntry entry = hubEntry();
        entry.localPath = c.localPath;
        LoRAConfig config(entry, std::nullopt, folder);
        EXPECT_EQ(config.localURL, c.expected);
        // An escaping path names no style rather than failing.
        if (!c.expected) {
            EXPECT_FALSE(config.huggingFaceId || config.filename || config.isLocal());
        }
    }
}

TEST(LoRAConfigTest, LocalFileNameIsTheLastPathComponent) {
    // This constructor takes the path directly, with no style folder to stay inside. Unlike a
    // local catalogue entry, it also fills filename, which the description prints.
    LoRAConfig config(std::filesystem::path("/somewhere/else/file.safetensors"), 2.0f);
    EXPECT_EQ(config.filename, "file.safetensors");
    EXPECT_EQ(config.huggingFaceId, std::nullopt);
    EXPECT_EQ(config.scale, 2.0f);
}

TEST(ControlImageConfigTest, BuiltInControlNetworkPerVariant) {
    using Pair = std::pair<std::string, std::optional<std::string>>;
    // Each pair is a repository and the weight file within it. The choice depends only on whether
    // the variant is 8-bit, so base variants share the files of their counterparts.
    const Pair fullPair{"alibaba-pai/Z-Image-Turbo-Fun-Controlnet-Union-2.1",
                        "Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps.safetensors"};
    const Pair eightBitPair{"velko/Z-Image-Turbo-Fun-Controlnet-Union-2.1-8steps-8bit", "model.safetensors"};
    EXPECT_EQ(ControlImageConfig::controlnetConfig(ModelVariant::full), fullPair);
    EXPECT_EQ(ControlImageConfig::controlnetConfig(ModelVariant::baseFull), fullPair);
    EXPECT_EQ(ControlImageConfig::controlnetConfig(ModelVariant::quantized8bit), eightBitPair);
    EXPECT_EQ(ControlImageConfig::controlnetConfig(ModelVariant::baseQuantized8bit), eightBitPair);
}

TEST(SendableImageTest, EqualityIsIdentityOfTheImage) {
    QImage image = solidImage(Qt::blue);
    // Both wrappers are built from the same QImage, whose copies share one pixel buffer until one
    // is modified. That makes them equal without comparing pixels.
    SendableCGImage a(image), b(image);
    EXPECT_EQ(a, b);
    SendableCGImage copy = a;
    EXPECT_EQ(copy, a);
    // constBits() is needed here because bits() on a shared QImage would detach it and give a new
    // address.
    EXPECT_EQ(copy.image().constBits(), a.image().constBits());  // pixels shared, not copied

    SendableCGImage twin(solidImage(Qt::blue));
    EXPECT_EQ(twin.image(), a.image());  // same pixels…
    EXPECT_NE(twin, a);                  // …but another image

    // Records compare their images the same way.
    InpaintingConfig first(image, image), second(image, image), other(solidImage(Qt::blue), image);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}
