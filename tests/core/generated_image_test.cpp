/*
 * Checks how a generation's settings become a stored image record, how that record is reduced to a
 * gallery item, and how either is turned back into parameters. The tests start from one shared,
 * fully filled set of parameters, so a setting that gets lost or wrongly kept shows up as a
 * changed value. The description test instead builds its record by hand, because its expected text
 * needs a fixed id, date and data size. That test also changes Qt's process-wide default locale
 * while it runs.
 */
#include <regex>

#include <QLocale>
#include <gtest/gtest.h>

#include "core/models/gallery_item.h"
#include "core/models/generated_image.h"

using namespace quorvane;

namespace {

// Sets the optional extras and gives maxSequenceLength and enhanceMaxTokens values other than 512,
// so the round-trip test can tell a dropped setting from a kept one. Only the seed varies between
// callers.
GenerationParameters richParameters(std::optional<std::uint64_t> seed) {
    return GenerationParameters{
        .prompt = "a lighthouse",
        .negativePrompt = "blur",
        .width = 1152,
        .height = 640,
        .steps = 9,
        .guidanceScale = 3.5f,
        .seed = seed,
        .maxSequenceLength = 1024,
        .modelVariant = ModelVariant::full,
        .loraConfig = LoRAConfig("owner/repo", "x.safetensors", 1.0f),
        .inpaintingConfig =
            InpaintingConfig(QImage(2, 2, QImage::Format_RGB32), QImage(2, 2, QImage::Format_Grayscale8)),
        .enhancePrompt = true,
        .enhanceMaxTokens = 64,
    };
}

}  // namespace

TEST(GeneratedImageTest, FromGenerationTakesTheSeedArgumentFirst) {
    const std::vector<std::uint8_t> png{1, 2, 3};
    // The parameters carry 9 and the last argument is 7, so a result of 7 proves that the argument
    // wins. The next call omits it and falls back to 9.
    EXPECT_EQ(GeneratedImage::fromGeneration(richParameters(9), png, std::nullopt, 7).seed, 7u);
    EXPECT_EQ(GeneratedImage::fromGeneration(richParameters(9), png).seed, 9u);
    auto unseeded = GeneratedImage::fromGeneration(richParameters(std::nullopt), png);
    EXPECT_EQ(unseeded.seed, std::nullopt);
    // The newlines on both sides pin the whole line, so extra text after "random" would fail too.
    EXPECT_NE(unseeded.description().find("\n  seed: random\n"), std::string::npos);
}

TEST(GeneratedImageTest, FromGenerationCopiesTheSettingsUnderANewId) {
    auto parameters = richParameters(9);
    auto first =
        GeneratedImage::fromGeneration(parameters, {1, 2, 3}, std::vector<std::uint8_t>{4}, std::nullopt, "/tmp/x.png");
    auto second =
        GeneratedImage::fromGeneration(parameters, {1, 2, 3}, std::vector<std::uint8_t>{4}, std::nullopt, "/tmp/x.png");
    // regex_match must consume the whole string, so braces around the id or lowercase hex digits
    // would fail.
    EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << first.id;
    EXPECT_NE(first.id, second.id);
    // Both calls had identical inputs, so the differing ids alone are enough to make the records
    // unequal.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.negativePrompt, "blur");
    EXPECT_EQ(first.width, 1152);
    EXPECT_EQ(first.modelVariant, ModelVariant::full);
    EXPECT_EQ(first.thumbnailData, std::vector<std::uint8_t>{4});
    EXPECT_EQ(first.filePath, "/tmp/x.png");

    // One byte of PNG data makes the records differ.
    auto changed = first;
    // Index 2 is the last of the three bytes. The copy keeps the id of first, so this byte is the
    // only difference and equality has to look at the image data.
    changed.imageData[2] = 9;
    EXPECT_NE(changed, first);
}

TEST(GeneratedImageTest, ToParametersDropsEverythingButTheStoredSettings) {
    auto image = GeneratedImage::fromGeneration(richParameters(9), {1});
    // Runs the same checks on both routes back to parameters, since the gallery item must restore
    // the same settings as the full record.
    for (const auto& parameters : {image.toParameters(), GalleryItem::from(image).toParameters()}) {
        EXPECT_EQ(parameters.prompt, "a lighthouse");
        EXPECT_EQ(parameters.negativePrompt, "blur");
        EXPECT_EQ(parameters.width, 1152);
        EXPECT_EQ(parameters.height, 640);
        EXPECT_EQ(parameters.guidanceScale, 3.5f);
        EXPECT_EQ(parameters.seed, 9u);
        EXPECT_EQ(parameters.modelVariant, ModelVariant::full);
        // The input had 1024 here and 64 for enhanceMaxTokens. Getting 512 for both shows that the
        // record does not carry them and that they return as defaults.
        EXPECT_EQ(parameters.maxSequenceLength, 512);
        EXPECT_EQ(parameters.enhanceMaxTokens, 512);
        EXPECT_FALSE(parameters.enhancePrompt);
        EXPECT_FALSE(parameters.loraConfig || parameters.controlImageConfig || parameters.inpaintingConfig);
    }
}

TEST(GalleryItemTest, KeepsEveryFieldButTheBlobs) {
    auto image = GeneratedImage::fromGeneration(richParameters(42), {1, 2}, std::vector<std::uint8_t>{3}, std::nullopt,
                                                "/images/a.png");
    image.createdAt += std::chrono::nanoseconds(123);  // sub-second precision survives
    auto item = GalleryItem::from(image);
    EXPECT_EQ(item.id, image.id);
    EXPECT_EQ(item.createdAt, image.createdAt);
    EXPECT_EQ(item.seed, 42u);
    EXPECT_EQ(item.filePath, "/images/a.png");
    EXPECT_EQ(item.prompt, image.prompt);
    EXPECT_EQ(item.steps, image.steps);
}

TEST(GeneratedImageTest, DescriptionLines) {
    // The created and size lines are formatted for reading, so the locale is fixed before
    // description() is called and put back at the end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    GeneratedImage image{
        .id = "ABC",
        .imageData = std::vector<std::uint8_t>(1'200'000),
        .prompt = "a \"quoted\" fox",
        .negativePrompt = "hidden",
        .width = 512,
        .height = 768,
        .steps = 9,
        .guidanceScale = 0.0f,
        .seed = 12345,
        .modelVariant = ModelVariant::baseQuantized8bit,
        .createdAt = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{12},
        .filePath = "/hidden/path.png",
    };
    auto text = image.description();
    std::vector<std::string> lines;
    // Splits on newlines and keeps the piece after the last one. For that piece end is npos, and
    // substr cuts the oversized count down to the rest of the text.
    for (std::size_t start = 0;;) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 11u) << text;
    EXPECT_EQ(lines[0], "GeneratedImage(");
    EXPECT_EQ(lines[1], "  id: ABC");
    // Quotes inside the prompt are printed as they are, without escaping.
    EXPECT_EQ(lines[2], "  prompt: \"a \"quoted\" fox\"");
    EXPECT_EQ(lines[3], "  size: 512x768");
    EXPECT_EQ(lines[4], "  steps: 9");
    EXPECT_EQ(lines[5], "  guidance: 0.0");
    EXPECT_EQ(lines[6], "  seed: 12345");
    EXPECT_EQ(lines[7], "  model: Z-Image (Base 8-bit)");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(lines[8].rfind("  created: ", 0), 0u);
    // Accepts both "24" and "2024", as the exact date style is left open. Noon UTC on 2 January
    // falls in 2024 in every time zone.
    EXPECT_NE(lines[8].find("24"), std::string::npos) << lines[8];
    // The size counts decimal megabytes: 1,200,000 bytes / 1,000,000 = 1.2.
    EXPECT_EQ(lines[9], "  dataSize: 1.2 MB");
    EXPECT_EQ(lines[10], ")");
    // The negative prompt and the file path both contain "hidden", so one search proves that
    // neither is printed.
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    QLocale::setDefault(QLocale::system());
}
