// The guide image: choosing it, its processed versions, mode and strength.

#include "app/features/generation/generation_main_step.h"

namespace quorvane {

using Effect = kit::store::Effect<GenerationFeature::Action>;

// Not handled yet: these change nothing and start nothing.

Effect GenerationFeature::MainStep::operator()(const BrowseGuideImage&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GuideImageDropped&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GuideImageSet&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GuideStrengthChanged&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GuideModeSelected&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const GuideImageProcessingCompleted&) { return {}; }

Effect GenerationFeature::MainStep::operator()(const ClearGuideImage&) { return {}; }

}  // namespace quorvane
