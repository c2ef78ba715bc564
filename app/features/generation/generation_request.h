#pragma once
// How the generation screen's form becomes one request for the generation service.

#include <cstdint>
#include <optional>
#include <string>

#include <QSize>

#include "app/features/generation/generation_feature.h"
#include "core/models/generation_parameters.h"

namespace quorvane {

/// The most prompt tokens to encode, estimated from the prompt's user-perceived
/// characters (grapheme clusters: an emoji made of several code points counts
/// once) at four per token, rounded down: 512 up to 450 tokens, 1024 up to 900,
/// 2048 up to 1800, else 4096.
std::int64_t maxSequenceLength(const std::string& prompt);

/// The request the state asks for now. Style, guide image and inpainting go
/// only with the Turbo models; the guide goes with inpainting only in
/// `controlGuidedInpainting` mode; the mask is thresholded to black and white.
GenerationParameters generationParameters(const GenerationFeature::State& state);

/// The size a request takes from the picture set up for inpainting (which the
/// result keeps, whatever the form's size), or nothing when no inpainting goes
/// with the request.
std::optional<QSize> inpaintingResultSize(const GenerationFeature::State& state);

}  // namespace quorvane
