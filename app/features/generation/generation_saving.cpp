// Saving the shown image to the gallery, copying and exporting it.

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

// Not handled yet: these change nothing and start nothing.

Effect GenerationFeature::MainStep::operator()(const SaveToGallery&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const SaveToGalleryCompleted&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const CopyToClipboard&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ExportImage&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ClearCurrentImage&) { return {}; }

}  // namespace quorvane
