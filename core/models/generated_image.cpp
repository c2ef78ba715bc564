/*
 * Builds the record of a finished picture from its request and result, and converts it back into
 * parameters or into log text. The image bytes are moved in rather than copied, while the settings
 * are copied from the request.
 */
#include "core/models/generated_image.h"

#include <QDateTime>
#include <QLocale>
#include <fmt/format.h>

#include "core/utils/number_format.h"
#include "core/utils/uuid.h"

namespace quorvane {

// A seed passed here wins over the one in the parameters: 7 against 42 stores 7. The test is for
// presence, not value, so an explicit seed of 0 is kept; with neither, the field stays absent.
GeneratedImage GeneratedImage::fromGeneration(const GenerationParameters& parameters,
                                              std::vector<std::uint8_t> imageData,
                                              std::optional<std::vector<std::uint8_t>> thumbnailData,
                                              std::optional<std::uint64_t> seed, std::optional<std::string> filePath) {
    return GeneratedImage{
        .id = newUUIDString(),
        .imageData = std::move(imageData),
        .thumbnailData = std::move(thumbnailData),
        .prompt = parameters.prompt,
        .negativePrompt = parameters.negativePrompt,
        .width = parameters.width,
        .height = parameters.height,
        .steps = parameters.steps,
        .guidanceScale = parameters.guidanceScale,
        .seed = seed ? seed : parameters.seed,
        .modelVariant = parameters.modelVariant,
        .createdAt = std::chrono::system_clock::now(),
        .filePath = std::move(filePath),
    };
}

GenerationParameters GeneratedImage::toParameters() const { return storedParameters(*this); }

std::string GeneratedImage::description() const {
    // Qt counts from the same epoch in milliseconds, so any finer part of the clock's time is
    // dropped.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(createdAt.time_since_epoch()).count();
    QLocale locale;
    auto created = locale.toString(QDateTime::fromMSecsSinceEpoch(millis), QLocale::ShortFormat).toStdString();
    // SI format counts in powers of 1000 with one decimal, so 1,500,000 bytes read as 1.5 MB in an
    // English locale.
    auto dataSize = locale.formattedDataSize(qint64(imageData.size()), 1, QLocale::DataSizeSIFormat).toStdString();
    return fmt::format(
        "GeneratedImage(\n"
        "  id: {}\n"
        "  prompt: \"{}\"\n"
        "  size: {}x{}\n"
        "  steps: {}\n"
        "  guidance: {}\n"
        "  seed: {}\n"
        "  model: {}\n"
        "  created: {}\n"
        "  dataSize: {}\n"
        ")",
        id, prompt, width, height, steps, formatShortest(guidanceScale), seed ? std::to_string(*seed) : "random",
        modelVariant.displayName(), created, dataSize);
}

}  // namespace quorvane
